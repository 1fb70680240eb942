import { useCallback, useRef, useState } from "react";

/**
 * One awaited action at a time: a second one asked for while the first is
 * awaited is dropped. The ref answers at once; the state only re-renders,
 * so two calls in the same tick cannot both pass.
 */
export function useBusyGuard(): { busy: boolean; run: (action: () => Promise<void>) => Promise<void> } {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (action: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await action();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, run };
}
