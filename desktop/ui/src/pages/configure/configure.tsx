// The page of "/configure": the sync set-up, which goes to "/" once done,
// or at once when the user puts it off (Skip or Escape) or the manifest no
// longer asks for it.
import { useNavigate } from "@tanstack/react-router";
import { useCallback, useEffect } from "react";

import { ConfigureView } from "../../components/sync/ConfigureView";
import { useAppStore } from "../../store/appStore";
import { putOffSyncSetup, syncSetupNeeded } from "../dashboard/syncSetupNeeded";

export function ConfigurePage() {
  const navigate = useNavigate();
  const manifest = useAppStore((s) => s.manifest);
  const overrides = useAppStore((s) => s.serviceOverrides);
  const overridesPending = useAppStore((s) => !!s.isLoading.serviceOverrides);
  const toDashboard = useCallback(() => void navigate({ to: "/" }), [navigate]);
  const skip = useCallback(() => {
    putOffSyncSetup();
    toDashboard();
  }, [toDashboard]);
  const openSettings = useCallback(() => {
    putOffSyncSetup();
    void navigate({ to: "/settings" });
  }, [navigate]);

  // A manifest posted meanwhile without the sync service, or a key stored elsewhere: nothing to set up.
  const needed = manifest === null || overridesPending || syncSetupNeeded(manifest, overrides);
  useEffect(() => {
    if (!needed) toDashboard();
  }, [needed, toDashboard]);

  return <ConfigureView onDone={toDashboard} onSkip={skip} onSettings={openSettings} />;
}

export const component = ConfigurePage;
