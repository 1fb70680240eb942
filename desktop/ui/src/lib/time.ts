// The running-time and countdown texts of the service card and the
// dashboard. No helper throws: absent, future (for a running time) and
// unreadable times have texts of their own.

const kMsPerSecond = 1_000;
const kSecondsPerMinute = 60;
const kSecondsPerHour = 3_600;
const kSecondsPerDay = 86_400;

export const timeTexts = {
  none: "N/A",
  invalid: "Invalid time",
  overdue: (amount: string) => `${amount} overdue`,
} as const;

/** A countdown to a date-time. */
export interface Countdown {
  /** Whole seconds left; 0 when overdue, absent or unreadable. */
  seconds: number;
  display: string;
  isOverdue: boolean;
}

/** Milliseconds since the epoch, or null for a text that is no date-time. */
function readTime(value: string): number | null {
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? null : ms;
}

/** "1d 5s": the nonzero parts from days down to seconds; "0s" when all are zero. */
function formatDuration(totalSeconds: number): string {
  const parts: string[] = [];
  const days = Math.floor(totalSeconds / kSecondsPerDay);
  const hours = Math.floor((totalSeconds % kSecondsPerDay) / kSecondsPerHour);
  const minutes = Math.floor((totalSeconds % kSecondsPerHour) / kSecondsPerMinute);
  const seconds = totalSeconds % kSecondsPerMinute;
  if (days > 0) parts.push(`${days}d`);
  if (hours > 0) parts.push(`${hours}h`);
  if (minutes > 0) parts.push(`${minutes}m`);
  if (seconds > 0 || parts.length === 0) parts.push(`${seconds}s`);
  return parts.join(" ");
}

/** The time since a date-time: "1d 1h 1m 1s"; "N/A" for none, a future or an unreadable time. */
export function formatElapsedSince(value: string | null | undefined): string {
  if (!value) return timeTexts.none;
  const start = readTime(value);
  if (start === null) return timeTexts.none;
  const elapsedMs = Date.now() - start;
  if (elapsedMs < 0) return timeTexts.none;
  return formatDuration(Math.floor(elapsedMs / kMsPerSecond));
}

/** The countdown to a date-time; once passed, the lateness in one unit ("48h overdue", no days). */
export function calculateCountdown(value: string | null | undefined): Countdown {
  if (!value) return { seconds: 0, display: timeTexts.none, isOverdue: false };
  const target = readTime(value);
  if (target === null) return { seconds: 0, display: timeTexts.invalid, isOverdue: false };
  const differenceMs = target - Date.now();
  if (differenceMs < 0) {
    const late = Math.floor(-differenceMs / kMsPerSecond);
    let amount: string;
    if (late < kSecondsPerMinute) amount = `${late}s`;
    else if (late < kSecondsPerHour) amount = `${Math.floor(late / kSecondsPerMinute)}m`;
    else amount = `${Math.floor(late / kSecondsPerHour)}h`;
    return { seconds: 0, display: timeTexts.overdue(amount), isOverdue: true };
  }
  const total = Math.floor(differenceMs / kMsPerSecond);
  return { seconds: total, display: formatDuration(total), isOverdue: false };
}

/**
 * The widest running time with the same leading unit ("1h 5s" gives
 * "00h 00m 00s"): with digits of equal width, a box this wide holds every
 * second of that unit, so the text can change without moving its neighbours.
 */
export function elapsedShape(text: string): string {
  const leading = /^(\d+)([dhms])/.exec(text);
  if (!leading) return text;
  const [, digits, unit] = leading;
  const below = { d: " 00h 00m 00s", h: " 00m 00s", m: " 00s", s: "" }[unit as "d" | "h" | "m" | "s"];
  return `${"0".repeat(Math.max(digits.length, unit === "d" ? 1 : 2))}${unit}${below}`;
}
