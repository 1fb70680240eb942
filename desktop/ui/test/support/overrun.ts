// A test that runs past its limit keeps running after vitest has moved on:
// its fetches, timers and stubs would land in the tests after it and fail
// them for no fault of theirs. The rest of its file is skipped instead, with
// a note that names the test still running.
import { afterEach, beforeEach } from "vitest";

const kTimedOut = /^(Test|Hook) timed out in /;

let overran: string | undefined;

afterEach((context) => {
  if (overran) return;
  if (context.task.result?.errors?.some((error) => kTimedOut.test(error.message ?? ""))) overran = context.task.name;
});

beforeEach((context) => {
  if (overran) context.skip(overrunNote(overran));
});

export function overrunNote(name: string): string {
  return `not run: "${name}" ran past its limit and may still be running`;
}
