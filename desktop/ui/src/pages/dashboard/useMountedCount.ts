// The grid mounts its cards a few at a time, each batch in a transition of
// its own, which the renderer splits into short tasks: a hundred cards
// mounted in one go are one task of most of a second on a slow phone, in
// which the page answers nothing, and even the window's first dozen, laid
// out in one frame, block it for a tenth of a second. The cards past the
// first window come in larger batches: they are off screen, where they cost
// no layout, but every frame walks all cards mounted so far.
import { startTransition, useEffect, useState } from "react";

// About a wide window's worth of cards.
const kWindowful = 12;
const kFirstBatch = 4;
const kLaterBatch = 12;

/** How many of `total` cards to mount now: none at first, then a batch more after each commit, then all as the list changes. */
export function useMountedCount(total: number): number {
  const [count, setCount] = useState(0);
  const short = count < total;
  useEffect(() => {
    if (short) startTransition(() => setCount((mounted) => mounted + (mounted < kWindowful ? kFirstBatch : kLaterBatch)));
  }, [short, count]);
  return Math.min(count, total);
}
