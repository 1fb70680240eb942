import { calculateCountdown, type Countdown } from "../lib/time";
import { useSecondClock } from "./useSecondClock";

/**
 * The countdown to a date-time, recomputed every second of the shared clock
 * while the caller is mounted. Each redraw reads the clock afresh, so a late
 * tick adds no error. An empty text counts as none: "N/A" and no ticking.
 */
export function useCountdown(target: string | null | undefined): Countdown {
  const value = target || undefined;
  useSecondClock(value !== undefined);
  return calculateCountdown(value);
}
