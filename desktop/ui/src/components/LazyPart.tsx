// Parts of a page that its first view does not show (sheets, dialogs, the
// viewers): each module is fetched when its part is first mounted, so the
// page's own chunk and its first render carry none of them.
import { lazy, Suspense, useState, type ComponentType } from "react";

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
