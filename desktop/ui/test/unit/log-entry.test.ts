import { describe, expect, it } from "vitest";

import type { LogEntry } from "../../src/api/types";
import { clickSelection, keySelection, levelCounts, selectedRawLines, shownLines } from "../../src/components/log-viewer/logLists";
import { parseLogEntry, type ParsedLogEntry } from "../../src/components/log-viewer/parseLogEntry";

const kAt = "2026-01-02T03:04:05Z";
const entry = (message: string, level = "info"): LogEntry => ({ timestamp: kAt, level, message, source: "stdout" }) as LogEntry;

describe("parseLogEntry", () => {
  const messages: { what: string; message: string; expected: string }[] = [
    { what: "a whole record", message: '{"name":"api","msg":"listening","pid":42,"hostname":"box"}', expected: "[api] listening (pid: 42, host: box)" },
    { what: "message alone with pid 0", message: '{"message":"m","pid":0}', expected: "m" },
    { what: "name and host only", message: '{"name":"a","hostname":"h"}', expected: "[a] (host: h)" },
    { what: "msg wins over message", message: '{"msg":"one","message":"two"}', expected: "one" },
    { what: "plain text", message: "started on :8080", expected: "started on :8080" },
    { what: "broken JSON", message: '{"name":', expected: '{"name":' },
    { what: "JSON null", message: "null", expected: "null" },
  ];
  it.each(messages)("condenses $what", ({ message, expected }) => {
    expect(parseLogEntry(entry(message)).message).toBe(expected);
  });

  // Condensed under the bare rule these would read as empty lines.
  const notRecords = ["42", "true", '"text"', "[1,2]", '{"level":"info","event":"x"}'];
  it.each(notRecords)("JsonThatIsNoRecordIsShownUnchanged: %s", (message) => {
    expect(parseLogEntry(entry(message)).message).toBe(message);
  });

  const levels: { level: string; normalised: string; shown: string }[] = [
    { level: "error", normalised: "error", shown: "ERROR" },
    { level: "WARNING", normalised: "warn", shown: "WARNING" },
    { level: "Warn", normalised: "warn", shown: "WARN" },
    { level: "info", normalised: "info", shown: "INFO" },
    { level: "DEBUG", normalised: "debug", shown: "DEBUG" },
    { level: "trace", normalised: "trace", shown: "TRACE" },
    { level: "Fatal", normalised: "unknown", shown: "FATAL" },
  ];
  it.each(levels)("level $level: $normalised, raw with [$shown]", ({ level, normalised, shown }) => {
    const parsed = parseLogEntry(entry('{"msg":"x"}', level));
    expect(parsed.level).toBe(normalised);
    expect(parsed.raw).toBe(`[${kAt}] [${shown}] x`);
  });
});

describe("the viewer's lists", () => {
  const lines: ParsedLogEntry[] = [
    entry("Alpha ready"),
    entry("beta failed", "error"),
    entry('{"msg":"gamma","pid":7}', "WARNING"),
    entry("alphabet", "Fatal"),
  ].map(parseLogEntry);

  const filters: { what: string; search: string; level: Parameters<typeof shownLines>[2]; expected: string[] }[] = [
    { what: "everything", search: "", level: "all", expected: ["Alpha ready", "beta failed", "gamma (pid: 7)", "alphabet"] },
    { what: "the search ignores case", search: "ALPHA", level: "all", expected: ["Alpha ready", "alphabet"] },
    { what: "the search reads the condensed message", search: "pid: 7", level: "all", expected: ["gamma (pid: 7)"] },
    { what: "not the level or the time", search: "2026", level: "all", expected: [] },
    { what: "a level", search: "", level: "warn", expected: ["gamma (pid: 7)"] },
    { what: "an unknown level only under all", search: "alphabet", level: "info", expected: [] },
  ];
  it.each(filters)("shows $what", ({ search, level, expected }) => {
    expect(shownLines(lines, search, level).map((line) => line.message)).toEqual(expected);
  });

  it("counts every parsed line by its level", () => {
    expect(levelCounts(lines)).toEqual({ error: 1, warn: 1, info: 1, debug: 0, trace: 0, unknown: 1 });
  });

  const clicks: { what: string; held: number[]; position: number; shift?: boolean; toggle?: boolean; expected: number[] }[] = [
    { what: "a plain click selects one line", held: [1, 3], position: 2, expected: [2] },
    { what: "Shift reaches down to the highest selected", held: [5, 9], position: 2, shift: true, expected: [2, 3, 4, 5, 6, 7, 8, 9] },
    { what: "Shift past the highest", held: [3], position: 6, shift: true, expected: [3, 4, 5, 6] },
    { what: "Shift with nothing selected is a plain click", held: [], position: 4, shift: true, expected: [4] },
    { what: "Ctrl adds", held: [1], position: 3, toggle: true, expected: [1, 3] },
    { what: "Ctrl removes", held: [1, 3], position: 3, toggle: true, expected: [1] },
  ];
  it.each(clicks)("$what", ({ held, position, shift = false, toggle = false, expected }) => {
    expect([...clickSelection(new Set(held), position, { shift, toggle })].sort((a, b) => a - b)).toEqual(expected);
  });

  const keys: { what: string; held: number[]; active: number | null; key: string; shift?: boolean; expected?: { active: number; selection: number[] } }[] = [
    { what: "Down from none makes the first line active", held: [], active: null, key: "ArrowDown", expected: { active: 0, selection: [] } },
    { what: "Down moves, keeping the selection", held: [0], active: 0, key: "ArrowDown", expected: { active: 1, selection: [0] } },
    { what: "Down stops at the last line", held: [], active: 4, key: "ArrowDown", expected: { active: 4, selection: [] } },
    { what: "Up stops at the first line", held: [], active: 0, key: "ArrowUp", expected: { active: 0, selection: [] } },
    { what: "Shift+Down extends the selection", held: [1], active: 1, key: "ArrowDown", shift: true, expected: { active: 2, selection: [1, 2] } },
    { what: "End goes to the last line", held: [], active: 1, key: "End", expected: { active: 4, selection: [] } },
    { what: "Space toggles the active line on", held: [1], active: 3, key: " ", expected: { active: 3, selection: [1, 3] } },
    { what: "Enter toggles it off", held: [1, 3], active: 3, key: "Enter", expected: { active: 3, selection: [1] } },
    { what: "Space with no active line is left to the page", held: [], active: null, key: " " },
    { what: "a letter is left to the page", held: [], active: 2, key: "a" },
  ];
  it.each(keys)("LogLinesSelectableByKeyboard: $what", ({ held, active, key, shift = false, expected }) => {
    const step = keySelection(new Set(held), active, key, shift, 5);
    expect(step && { active: step.active, selection: [...step.selection].sort((a, b) => a - b) }).toEqual(expected);
  });

  it("copies the selected lines in order, skipping positions past the shown list", () => {
    expect(selectedRawLines(new Set([3, 0, 9]), lines)).toEqual([lines[0].raw, lines[3].raw]);
    expect(selectedRawLines(new Set([5, 6]), lines)).toEqual([]);
  });
});
