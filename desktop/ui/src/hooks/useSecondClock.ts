// One clock for every text that counts seconds (running times, countdowns):
// a single one-second timer while any of them is shown, not one per card,
// so an idle dashboard wakes once a second whatever the number of services.
import { createContext, useContext, useSyncExternalStore } from "react";

const kTickMs = 1_000;

const listeners = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | undefined;
let tick = 0;

function runTick(): void {
  tick++;
  for (const each of [...listeners]) each();
}

/** Calls `listener` on every tick of the clock until the returned function is called. */
export function onSecondTick(listener: () => void): () => void {
  listeners.add(listener);
  if (timer === undefined) timer = setInterval(runTick, kTickMs);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && timer !== undefined) {
      clearInterval(timer);
      timer = undefined;
    }
  };
}

/**
 * Ticks now and counts the next second from here. Called as a redraw that
 * changes the page anyway is committed (a poll's new records): the texts are
 * renewed in the same frame, and the next ticks fall with the next polls',
 * rather than each drawing a frame of its own over the whole page.
 */
export function tickWithRedraw(): void {
  if (timer === undefined) return;
  clearInterval(timer);
  timer = setInterval(runTick, kTickMs);
  runTick();
}

const unsubscribed = () => () => {};
const snapshot = () => tick;

/** Set where the texts below are not on show (a hover box not hovered): they stop ticking until shown. */
export const SecondClockPaused = createContext(false);

/** Redraws the caller once a second while `running`; the caller reads the time itself. */
export function useSecondClock(running: boolean): void {
  const paused = useContext(SecondClockPaused);
  useSyncExternalStore(running && !paused ? onSecondTick : unsubscribed, snapshot);
}
