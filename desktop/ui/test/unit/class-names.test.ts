// @vitest-environment node
import { describe, expect, it } from "vitest";

import { mergeClassNames } from "../../src/lib/utils";

describe("mergeClassNames", () => {
  const cases: { what: string; inputs: Parameters<typeof mergeClassNames>; expected: string }[] = [
    { what: "texts joined with blanks", inputs: ["flex", "gap-2"], expected: "flex gap-2" },
    { what: "lists and records of conditions", inputs: [["p-4", ["text-sm"]], { "font-medium": true, hidden: false }], expected: "p-4 text-sm font-medium" },
    { what: "false, null, undefined and empty values dropped", inputs: ["a", false, null, undefined, "", 0, "b"], expected: "a b" },
    { what: "a caller's height replaces the component's", inputs: ["h-9 px-4", "h-8"], expected: "px-4 h-8" },
    { what: "theme colours of one property conflict", inputs: ["bg-primary hover:bg-primary/90", "bg-destructive"], expected: "hover:bg-primary/90 bg-destructive" },
    { what: "a text size and a text colour do not", inputs: ["text-sm text-primary-foreground", "text-white"], expected: "text-sm text-white" },
    { what: "a modifier keeps its own group", inputs: ["h-9 sm:h-10", "h-8"], expected: "sm:h-10 h-8" },
    { what: "padding on one side yields to padding on both", inputs: ["px-4 pl-2", "px-3"], expected: "px-3" },
  ];
  it.each(cases)("$what", ({ inputs, expected }) => {
    expect(mergeClassNames(...inputs)).toBe(expected);
  });
});
