// The set-up as a dialog, opened from the sync card: it always restarts the
// sync service, and every opening starts again at "Sign In".
import { useEffect } from "react";
import { toast } from "sonner";

import { kTolvdService } from "../../api/tolvdStatusClient";
import { defaultApiServer } from "../../config/settings";
import { useAppStore } from "../../store/appStore";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../ui/dialog";
import { SetupBackButton, SetupStepContent } from "./SetupSteps";
import { setupTexts } from "./texts";
import { useSetupFlow } from "./useSetupFlow";

export interface SyncSetupDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSuccess?: () => void;
  apiServer?: string;
}

export function SyncSetupDialog({ open, onOpenChange, onSuccess, apiServer = defaultApiServer }: SyncSetupDialogProps) {
  const flow = useSetupFlow(apiServer, async (organization) => {
    await useAppStore.getState().restartService(kTolvdService);
    toast.success(setupTexts.configuredFor(organization.name));
    onOpenChange(false);
    onSuccess?.();
  });

  const { reset } = flow;
  useEffect(() => {
    if (!open) reset(apiServer);
  }, [open, apiServer, reset]);

  const heading = setupTexts.steps[flow.step];
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-md">
        <DialogHeader>
          <div className="flex items-center gap-2">
            <SetupBackButton flow={flow} />
            <DialogTitle>{heading.title}</DialogTitle>
          </div>
          <DialogDescription>{heading.description}</DialogDescription>
        </DialogHeader>
        <div className="py-4">
          <SetupStepContent flow={flow} />
        </div>
      </DialogContent>
    </Dialog>
  );
}
