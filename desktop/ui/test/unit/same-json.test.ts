import { describe, expect, it } from "vitest";

import { sameJson } from "../../src/lib/sameJson";

describe("sameJson", () => {
  const cases: { what: string; a: unknown; b: unknown; expected: boolean }[] = [
    { what: "equal scalars", a: "x", b: "x", expected: true },
    { what: "a number and its text", a: 1, b: "1", expected: false },
    { what: "null and an empty object", a: null, b: {}, expected: false },
    { what: "keys in another order", a: { x: 1, y: [1, { z: null }] }, b: { y: [1, { z: null }], x: 1 }, expected: true },
    { what: "a key more", a: { x: 1 }, b: { x: 1, y: 2 }, expected: false },
    { what: "a key fewer", a: { x: 1, y: 2 }, b: { x: 1 }, expected: false },
    { what: "other keys, as many", a: { x: 1 }, b: { y: 1 }, expected: false },
    { what: "an array and an object with its keys", a: [1], b: { 0: 1 }, expected: false },
    { what: "arrays in another order", a: [1, 2], b: [2, 1], expected: false },
    { what: "a deep difference", a: { s: { h: { t: "a" } } }, b: { s: { h: { t: "b" } } }, expected: false },
  ];
  it.each(cases)("$what: $expected", ({ a, b, expected }) => {
    expect(sameJson(a, b)).toBe(expected);
    expect(sameJson(b, a)).toBe(expected);
  });
});
