// The route "/": the connection screen while the engine is being reached or
// holds nothing to show, the dashboard otherwise; on a first run it applies
// the default manifest, and a sync service without its key sends the user to
// the set-up page.
import { useNavigate } from "@tanstack/react-router";
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import { defaultManifestUrl } from "../../config/settings";
import { failureReason, toastFailure } from "../../lib/failureToast";
import { useAppStore } from "../../store/appStore";
import { ConnectionScreen } from "./ConnectionScreen";
import { DashboardPage } from "./DashboardPage";
import { autoInitialisationMessages as messages } from "./dashboardTexts";
import { syncSetupNeeded, syncSetupPutOff } from "./syncSetupNeeded";

const kNoManifestStatus = 404;

export function DashboardRoute() {
  const navigate = useNavigate();
  const manifest = useAppStore((s) => s.manifest);
  // Whether any service is held, not the list: a poll that changes a record need not redraw the route.
  const hasServices = useAppStore((s) => (s.services ?? []).length > 0);
  const overrides = useAppStore((s) => s.serviceOverrides);
  const connectionState = useAppStore((s) => s.connectionState);
  const retryCount = useAppStore((s) => s.retryCount);
  const maxRetries = useAppStore((s) => s.maxRetries);
  const nextRetryIn = useAppStore((s) => s.nextRetryIn);
  const lastError = useAppStore((s) => s.lastError);
  const staleSince = useAppStore((s) => s.staleSince);
  // Any engine status held means the engine answered before: a lost connection, not a first one.
  const wasConnected = useAppStore((s) => s.orchestratorStatus !== null);
  const manifestPending = useAppStore((s) => !!s.isLoading.manifest);
  const manifestError = useAppStore((s) => s.errors.manifest);
  const overridesPending = useAppStore((s) => !!s.isLoading.serviceOverrides);
  // No render state: setting it redraws nothing.
  const attempted = useRef(false);
  // Set when the auto-initialisation failed: its reason, kept on the initialising form.
  const [initialisationFailure, setInitialisationFailure] = useState<string | null>(null);

  useEffect(() => {
    const noManifestHeld = manifestError?.status === kNoManifestStatus;
    if (connectionState !== "connected" || manifest || manifestPending || !noManifestHeld || attempted.current) return;
    attempted.current = true;
    void (async () => {
      console.log(messages.starting);
      const store = useAppStore.getState();
      try {
        await store.setManifestFromUrl(defaultManifestUrl);
        // Inside the desktop window the engine runs from the start: a second start would only fail.
        if (useAppStore.getState().orchestratorStatus?.status !== "running") await store.startOrchestrator();
        toast.success(messages.done);
      } catch (error) {
        console.error(messages.failedLog, error);
        toastFailure(messages.failed, error);
        setInitialisationFailure(failureReason(error) ?? "");
      }
    })();
  }, [connectionState, manifest, manifestPending, manifestError]);

  // Not while the overrides are still being read: the first fetches run side by side, and overrides
  // not yet held would read as a missing key.
  const setupNeeded = !overridesPending && !syncSetupPutOff() && syncSetupNeeded(manifest, overrides);
  useEffect(() => {
    if (setupNeeded && manifest && hasServices) void navigate({ to: "/configure" });
  }, [setupNeeded, manifest, hasServices, navigate]);

  const openSettings = useCallback(() => void navigate({ to: "/settings" }), [navigate]);
  const retry = () => {
    useAppStore.getState().resetConnectionState();
    attempted.current = false;
    window.location.reload();
  };

  if (connectionState === "connecting" || connectionState === "waiting" || connectionState === "error") {
    return (
      <ConnectionScreen
        onRetry={retry}
        retryCount={retryCount}
        maxRetries={maxRetries}
        nextRetryIn={nextRetryIn}
        error={lastError}
        staleSince={staleSince}
        wasConnected={wasConnected}
      />
    );
  }
  if (!manifest || !hasServices) {
    return (
      <ConnectionScreen
        onRetry={retry}
        retryCount={0}
        maxRetries={maxRetries}
        nextRetryIn={0}
        isInitializing
        initialisationFailure={initialisationFailure}
        onSettings={openSettings}
      />
    );
  }
  return <DashboardPage onSettings={openSettings} />;
}
