// The log viewer's conversion of a message full of erasures: n characters
// erased by n backspaces, and a line overwritten n times by carriage
// returns, for n = 10k, 100k and 1M. Reference: linear cost, so each tenfold
// n takes about ten times as long (a pass per erased pair took 3 s for 60k
// and over a minute for 80k). Run by `make bench` (vitest bench, from desktop/ui).
import { bench, describe } from "vitest";

import { ansiToSegments } from "../../desktop/ui/src/components/log-viewer/ansi";

for (const n of [10_000, 100_000, 1_000_000]) {
  const erased = `${"x".repeat(n)}${"\b".repeat(n)}kept`;
  const overwritten = `${"y".repeat(80)}${"\r12345".repeat(n / 5)}`;
  describe(`n = ${n.toLocaleString("en")} (linear: ten times n, ten times the time)`, () => {
    bench("n characters erased by n backspaces", () => {
      if (ansiToSegments(erased)[0].text !== "kept") throw new Error("wrong erasure");
    }, { time: 1_000, iterations: 3 });
    bench("a line overwritten by n/5 carriage returns", () => {
      ansiToSegments(overwritten);
    }, { time: 1_000, iterations: 3 });
  });
}
