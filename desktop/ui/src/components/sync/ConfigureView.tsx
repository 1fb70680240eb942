// The set-up as the page of "/configure" lays it out: one card on a
// full-height page, no way out but finishing. A running engine restarts the
// sync service; a stopped one (or one whose status is not known) is started.
import { toast } from "sonner";

import { kTolvdService } from "../../api/tolvdStatusClient";
import { defaultApiServer } from "../../config/settings";
import { useAppStore } from "../../store/appStore";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../ui/card";
import { SetupBackButton, SetupStepContent } from "./SetupSteps";
import { setupTexts } from "./texts";
import { useSetupFlow } from "./useSetupFlow";

/** The page's body; `onDone` leaves the page once the set-up is saved and the service (re)started. */
export function ConfigureView({ onDone }: { onDone: () => void }) {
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
      </Card>
    </div>
  );
}
