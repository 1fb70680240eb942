// Whether an element is on or near the screen, from one observer for all
// callers: an off-screen card's running time need not tick (its text is
// read afresh as it scrolls back), so a long list costs what is in view.
// Off screen until the observer's first report: most cards of a long list
// are, and the report then redraws only those in view, not all the others.
import { useEffect, useState, type RefObject } from "react";

// Ticking resumes a little before a card scrolls into view.
const kMargin = "200px";

const watchers = new WeakMap<Element, (onScreen: boolean) => void>();
let observer: IntersectionObserver | undefined;

function sharedObserver(): IntersectionObserver | undefined {
  if (typeof IntersectionObserver === "undefined") return undefined;
  observer ??= new IntersectionObserver(
    (entries) => {
      for (const entry of entries) watchers.get(entry.target)?.(entry.isIntersecting);
    },
    { rootMargin: kMargin },
  );
  return observer;
}

/** False until the observer says otherwise, and always true where there is none. */
export function useOnScreen(ref: RefObject<Element | null>): boolean {
  const [onScreen, setOnScreen] = useState(() => typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const element = ref.current;
    const watching = sharedObserver();
    if (!element || !watching) return;
    watchers.set(element, setOnScreen);
    watching.observe(element);
    return () => {
      watching.unobserve(element);
      watchers.delete(element);
    };
  }, [ref]);
  return onScreen;
}
