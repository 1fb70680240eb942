// How many test workers to start: as ctest's --test-load does, a machine
// already busy with other work gets fewer, at least one, rather than every
// test slowed past its limit.
import { availableParallelism, loadavg } from "node:os";

export function workersWithinLoad(): number {
  const cores = availableParallelism();
  return Math.max(1, Math.min(cores - 1, Math.floor(cores - loadavg()[0])));
}
