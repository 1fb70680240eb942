import { useContext, useLayoutEffect, useRef } from "react";

import { onSecondTick, SecondClockPaused } from "../hooks/useSecondClock";
import { elapsedShape, formatElapsedSince } from "../lib/time";

/**
 * The running time since `start`, renewed on each tick of the shared clock
 * by writing its one text node: no component redraws. Its box is as wide as
 * the widest time of the same leading unit (drawn invisibly before it), and
 * the text inside is contained, so a tick lays out and paints only the text.
 */
export function RunningTime({ start }: { start: string | null | undefined }) {
  const paused = useContext(SecondClockPaused);
  const box = useRef<HTMLSpanElement>(null);
  const text = useRef<HTMLSpanElement>(null);
  const now = formatElapsedSince(start);

  useLayoutEffect(() => {
    const draw = () => {
      const value = formatElapsedSince(start);
      const node = text.current?.firstChild;
      if (node && node.nodeValue !== value) node.nodeValue = value;
      const shape = elapsedShape(value);
      if (box.current && box.current.dataset.shape !== shape) box.current.dataset.shape = shape;
    };
    draw();
    return paused ? undefined : onSecondTick(draw);
  }, [start, paused]);

  return (
    <span
      ref={box}
      data-shape={elapsedShape(now)}
      className="relative inline-block whitespace-nowrap tabular-nums before:invisible before:content-[attr(data-shape)]"
    >
      <span ref={text} className="absolute inset-0 [contain:strict]">
        {now}
      </span>
    </span>
  );
}
