// Its first test goes on past its limit and then changes what the next reads.
import { expect, it } from "vitest";

let written = false;

it("slow", async () => {
  await new Promise((resolve) => setTimeout(resolve, 500));
  written = true;
}, 50);

it("next", async () => {
  await new Promise((resolve) => setTimeout(resolve, 1_000));
  expect(written).toBe(false);
});
