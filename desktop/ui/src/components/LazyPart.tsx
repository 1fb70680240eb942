// Parts of a page that its first view does not show (sheets, dialogs, the
// viewers): each module is fetched when its part is first mounted, so the
// page's own chunk and its first render carry none of them.
import { lazy, Suspense, useEffect, useState, type ComponentType } from "react";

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
  onClick: () => void;
}

/**
 * A control whose first view is a plain stand-in (a menu's or a select's
 * button) and whose working part comes when the stand-in is first
 * approached: the pointer over it or the focus on it fetches the part (once
 * for all its users), and a press before it has come is kept, so that the
 * part opens as it arrives.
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
      onClick: () => setPressed(true),
    };
    return { Part, pressed, focused, standIn };
  };
}
