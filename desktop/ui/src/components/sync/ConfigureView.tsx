// The set-up as the page of "/configure" lays it out: one card on a
// full-height page, with ways to the dashboard (Skip, or Escape) and to the
// settings. A running engine restarts the sync service; a stopped one (or
// one whose status is not known) is started.
import { Settings } from "lucide-react";
import { useEffect } from "react";
import { toast } from "sonner";

import { kTolvdService } from "../../api/tolvdStatusClient";
import { defaultApiServer } from "../../config/settings";
import { useAppStore } from "../../store/appStore";
import { Button } from "../ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../ui/card";
import { SetupBackButton, SetupStepContent } from "./SetupSteps";
import { setupTexts } from "./texts";
import { useSetupFlow } from "./useSetupFlow";

export interface ConfigureViewProps {
  /** Leaves the page once the set-up is saved and the service (re)started. */
  onDone: () => void;
  /** Puts the set-up off and goes to the dashboard. */
  onSkip?: () => void;
  onSettings?: () => void;
}

export function ConfigureView({ onDone, onSkip, onSettings }: ConfigureViewProps) {
  const flow = useSetupFlow(defaultApiServer, async (organization) => {
    const { orchestratorStatus, restartService, startOrchestrator } = useAppStore.getState();
    if (orchestratorStatus?.status === "running") {
      await restartService(kTolvdService);
      toast.success(setupTexts.configuredFor(organization.name));
    } else {
      await startOrchestrator();
      toast.success(setupTexts.startingServices);
    }
    onDone();
  });

  // The desktop window has no address bar: Escape is the keyboard's way out, unless a sign-in runs.
  const busy = flow.isLoading;
  useEffect(() => {
    if (!onSkip || busy) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) onSkip();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onSkip, busy]);

  const heading = setupTexts.steps[flow.step];
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-4">
      <Card className="w-full max-w-md">
        <CardHeader>
          <div className="flex items-center gap-2">
            <SetupBackButton flow={flow} />
            <CardTitle role="heading" aria-level={1}>
              {heading.title}
            </CardTitle>
          </div>
          <CardDescription>{heading.description}</CardDescription>
        </CardHeader>
        <CardContent>
          <SetupStepContent flow={flow} />
        </CardContent>
        {(onSkip || onSettings) && (
          <div className="flex items-center justify-between gap-2 border-t px-6 pt-4">
            {onSettings && (
              <Button variant="ghost" size="sm" onClick={onSettings} disabled={busy}>
                <Settings />
                {setupTexts.openSettings}
              </Button>
            )}
            {onSkip && (
              <Button variant="outline" size="sm" onClick={onSkip} disabled={busy}>
                {setupTexts.skip}
              </Button>
            )}
          </div>
        )}
      </Card>
    </div>
  );
}
