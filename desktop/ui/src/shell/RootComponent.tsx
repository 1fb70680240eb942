// What every page shares: the start-up gate, the store's start once the
// engine has answered, the error boundary and the one toast region.
import { Outlet } from "@tanstack/react-router";
import { useEffect, useState } from "react";

import { useAppStore } from "../store/appStore";
import { ErrorBoundary } from "./ErrorBoundary";
import { InitializationErrorScreen, WaitingScreen } from "./screens";
import { Toaster } from "./Toaster";
import { useServiceReady } from "./useServiceReady";

export const kStoreInitializationFailed = "Store initialization failed:";
export const kInitializationFailed = "Initialization failed";

export function RootComponent() {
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
