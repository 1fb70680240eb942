import { useEffect, useId, useRef, useState, type ReactNode } from "react";

import { SecondClockPaused } from "../../hooks/useSecondClock";
import { mergeClassNames } from "../../lib/utils";

/**
 * The dark box above a fact while the pointer is over it, with a small arrow
 * pointing down. Its fact carries the class "group" and "relative"; the card
 * lets it overflow, so the box is never clipped. Its countdowns tick only
 * while it shows: a card's hidden box would otherwise redraw every second.
 * Contents given as a function are made only while the box shows (a local
 * date's first formatting loads the locale's data, a long task at start).
 * It shows on the keyboard's focus as well: a fact with nothing focusable
 * in it takes the focus itself, and is described by the box.
 */
const kFocusable = "a[href], button, input, select, textarea, [tabindex]";

export function HoverBox({ children, className }: { children: ReactNode | (() => ReactNode); className?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const id = useId();
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const fact = box.current?.parentElement;
    if (!fact) return;
    const show = () => setShown(true);
    const hide = () => setShown(false);
    fact.addEventListener("mouseenter", show);
    fact.addEventListener("mouseleave", hide);
    fact.addEventListener("focusin", show);
    fact.addEventListener("focusout", hide);
    if (!fact.querySelector(kFocusable)) fact.tabIndex = 0;
    const describer = fact.querySelector<HTMLElement>(kFocusable) ?? fact;
    describer.setAttribute("aria-describedby", id);
    return () => {
      fact.removeEventListener("mouseenter", show);
      fact.removeEventListener("mouseleave", hide);
      fact.removeEventListener("focusin", show);
      fact.removeEventListener("focusout", hide);
    };
  }, [id]);
  return (
    <div
      ref={box}
      id={id}
      role="tooltip"
      className={mergeClassNames(
        "pointer-events-none absolute bottom-full left-1/2 z-20 mb-2 hidden w-max max-w-sm -translate-x-1/2 rounded-md [overflow-wrap:anywhere] bg-slate-900 px-3 py-2 text-xs text-white shadow-lg group-hover:block group-focus-within:block",
        className,
      )}
    >
      <SecondClockPaused.Provider value={!shown}>{typeof children === "function" ? shown && children() : children}</SecondClockPaused.Provider>
      <div className="absolute left-1/2 top-full -translate-x-1/2 border-4 border-transparent border-t-slate-900" />
    </div>
  );
}
