import { useEffect, useState } from "react";

import { calculateCountdown, type Countdown } from "../lib/time";

const kTickMs = 1_000;

/**
 * The countdown to a date-time, recomputed every second while the caller is
 * mounted. Each tick reads the clock afresh, so a late tick adds no error.
 * An empty text counts as none: "N/A" and no timer.
 */
export function useCountdown(target: string | null | undefined): Countdown {
  const value = target || undefined;
  const [countdown, setCountdown] = useState<Countdown>(() => calculateCountdown(value));

  useEffect(() => {
    setCountdown(calculateCountdown(value));
    if (!value) return;
    const timer = setInterval(() => setCountdown(calculateCountdown(value)), kTickMs);
    return () => clearInterval(timer);
  }, [value]);

  return countdown;
}
