// The viewer's lists as pure functions: which parsed lines show, how many of
// each level there are, how a click changes the selection and which raw
// lines a copy of the selection takes.
import { kLogLevels, type LogLevel, type ParsedLogEntry } from "./parseLogEntry";

export type LevelFilter = LogLevel | "all";

export function shownLines(lines: readonly ParsedLogEntry[], search: string, level: LevelFilter): ParsedLogEntry[] {
  const needle = search.toLowerCase();
  return lines.filter(
    (line) => (level === "all" || line.level === level) && (needle === "" || line.message.toLowerCase().includes(needle)),
  );
}

export function levelCounts(lines: readonly ParsedLogEntry[]): Record<LogLevel, number> {
  const counts = Object.fromEntries([...kLogLevels, "unknown"].map((level) => [level, 0])) as Record<LogLevel, number>;
  for (const line of lines) counts[line.level] += 1;
  return counts;
}

export interface ClickKeys {
  shift: boolean;
  toggle: boolean;
}

export function clickSelection(selection: ReadonlySet<number>, position: number, { shift, toggle }: ClickKeys): Set<number> {
  if (shift && selection.size > 0) {
    const highest = Math.max(...selection);
    const next = new Set(selection);
    for (let p = Math.min(position, highest); p <= Math.max(position, highest); p++) next.add(p);
    return next;
  }
  if (toggle) {
    const next = new Set(selection);
    if (next.has(position)) next.delete(position);
    else next.add(position);
    return next;
  }
  return new Set([position]);
}

export interface KeyStep {
  active: number;
  selection: Set<number>;
}

/**
 * How a key in the list moves its active line and changes the selection, as
 * a click would: arrows, Home and End move (with Shift they extend the
 * selection), Space and Enter toggle the active line. Undefined for a key
 * the list does not take.
 */
export function keySelection(
  selection: ReadonlySet<number>,
  active: number | null,
  key: string,
  shift: boolean,
  count: number,
): KeyStep | undefined {
  if (count === 0) return undefined;
  const at = active ?? -1;
  const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: count - 1 };
  if (Object.hasOwn(moves, key)) {
    const next = Math.min(count - 1, Math.max(0, moves[key]));
    return { active: next, selection: shift ? clickSelection(selection, next, { shift: true, toggle: false }) : new Set(selection) };
  }
  if ((key === " " || key === "Enter") && active !== null) {
    return { active, selection: clickSelection(selection, active, { shift: false, toggle: true }) };
  }
  return undefined;
}

/** The selected positions' raw lines in order; positions past the end of the shown list are skipped. */
export function selectedRawLines(selection: ReadonlySet<number>, shown: readonly ParsedLogEntry[]): string[] {
  return [...selection]
    .sort((a, b) => a - b)
    .filter((position) => position < shown.length)
    .map((position) => shown[position].raw);
}
