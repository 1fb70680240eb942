// Parts of a page that its first view does not show (sheets, dialogs, the
// viewers): each module is fetched when its part is first mounted, so the
// page's own chunk and its first render carry none of them.
import { lazy, Suspense, useEffect, useState, type ComponentType, type KeyboardEvent, type PointerEvent } from "react";

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const Part = lazy(async () => ({ default: await load() }));
  return function LazyPart(props: P) {
    return (
      <Suspense fallback={null}>
        <Part {...props} />
      </Suspense>
    );
  };
}

/**
 * True from the first time `open` is true on: a part is mounted at its first
 * opening and then kept, so that it closes with its animation and keeps its
 * own state (a sheet's dragged height).
 */
export function useOpenedOnce(open: boolean): boolean {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
}

export interface StandInHandlers {
  onPointerEnter: () => void;
  onFocus: () => void;
  onBlur: () => void;
  onPointerDown: (event: PointerEvent<HTMLElement>) => void;
  onKeyDown: (event: KeyboardEvent<HTMLElement>) => void;
}

// The keys that open a menu or a select from its button.
const kOpeningKeys = ["Enter", " ", "ArrowDown", "ArrowUp"];

/**
 * A control whose first view is a plain stand-in (a menu's or a select's
 * button) and whose working part comes when the stand-in is first
 * approached: the pointer over it or the focus on it fetches the part (once
 * for all its users), and a press before it has come is kept, so that the
 * part opens as it arrives. A press counts where the primitives open, on
 * the pointer's press and on the opening keys: the part may replace the
 * stand-in between a press and its click.
 */
export function deferredPart<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const fetchPart = () =>
    (loading ??= load().then(
      (part) => (loaded = part),
      (error: unknown) => {
        loading = null;
        throw error;
      },
    ));

  return function useDeferredPart() {
    const [Part, setPart] = useState(() => loaded);
    const [pressed, setPressed] = useState(false);
    const [focused, setFocused] = useState(false);
    useEffect(() => {
      if (Part || !(pressed || focused)) return;
      let gone = false;
      void fetchPart().then((part) => !gone && setPart(() => part));
      return () => {
        gone = true;
      };
    }, [Part, pressed, focused]);
    const standIn: StandInHandlers = {
      onPointerEnter: () => void fetchPart().then((part) => setPart(() => part)),
      onFocus: () => setFocused(true),
      onBlur: () => setFocused(false),
      onPointerDown: (event) => {
        if (event.button === 0 && !event.ctrlKey) setPressed(true);
      },
      onKeyDown: (event) => {
        if (!kOpeningKeys.includes(event.key)) return;
        event.preventDefault();
        setPressed(true);
      },
    };
    return { Part, pressed, focused, standIn };
  };
}
