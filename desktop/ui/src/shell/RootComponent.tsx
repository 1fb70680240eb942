// What every page shares: the start-up gate, the store's start once the
// engine has answered, the error boundary and the one toast region.
import { Outlet, useRouterState } from "@tanstack/react-router";
import { useEffect, useRef, useState } from "react";

import { useAppStore } from "../store/appStore";
import { ErrorBoundary } from "./ErrorBoundary";
import { InitializationErrorScreen, WaitingScreen } from "./screens";
import { Toaster } from "./Toaster";
import { useServiceReady } from "./useServiceReady";

export const kStoreInitializationFailed = "Store initialization failed:";
export const kInitializationFailed = "Initialization failed";

const kPageHeading = "main h1, main [role=heading][aria-level='1']";
// A lazy page may draw its heading a while after the route changed, and a
// loading layout's heading may give way to the page's own. Timers rather
// than frames: a window in the background draws no frames.
const kHeadingLookMs = 50;
const kHeadingLooks = 100;

/**
 * After a route change the focus goes to the new page's heading, which a
 * screen reader then reads: left alone, it falls to the body with nothing said.
 */
function useFocusOnRouteChange(): void {
  const pathname = useRouterState({ select: (state) => state.location.pathname });
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    // The old page may still show while the new one loads: its heading is not the one to focus.
    const old = document.querySelector(kPageHeading);
    // What held the focus as the route changed (the link or button that changed it) may be left.
    const before = document.activeElement;
    let focused: Element | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let left = kHeadingLooks;
    const look = () => {
      const active = document.activeElement;
      // The user has moved the focus elsewhere: leave it there.
      if (active !== null && active !== document.body && active !== focused && active !== old && active !== before) return;
      const heading = document.querySelector<HTMLElement>(kPageHeading);
      if (heading && heading !== old && heading !== active) {
        if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
        heading.focus({ preventScroll: true });
        focused = heading;
      }
      if (--left > 0) timer = setTimeout(look, kHeadingLookMs);
    };
    timer = setTimeout(look, 0);
    return () => clearTimeout(timer);
  }, [pathname]);
}

export function RootComponent() {
  useFocusOnRouteChange();
  const gate = useServiceReady();
  const initialize = useAppStore((s) => s.initialize);
  const cleanup = useAppStore((s) => s.cleanup);
  const [initializationError, setInitializationError] = useState<string | null>(null);

  useEffect(() => {
    if (!gate.isReady) return;
    initialize().catch((error: unknown) => {
      console.error(kStoreInitializationFailed, error);
      setInitializationError(error instanceof Error ? error.message : kInitializationFailed);
    });
    return () => cleanup();
  }, [gate.isReady, initialize, cleanup]);

  if (gate.isShellEnvironment && !gate.isReady) return <WaitingScreen state={gate} />;
  if (initializationError !== null) return <InitializationErrorScreen message={initializationError} />;
  return (
    <ErrorBoundary>
      <main className="min-h-screen">
        <Outlet />
        <Toaster />
      </main>
    </ErrorBoundary>
  );
}
