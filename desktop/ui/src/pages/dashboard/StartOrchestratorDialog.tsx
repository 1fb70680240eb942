import { memo } from "react";

import { ConfirmDialog } from "../../components/ui/confirm-dialog";
import { startDialogTexts as texts } from "./dashboardTexts";

export interface StartOrchestratorDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onConfirm: () => void;
}

export const StartOrchestratorDialog = memo(function StartOrchestratorDialog({ open, onOpenChange, onConfirm }: StartOrchestratorDialogProps) {
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={onOpenChange}
      title={texts.title}
      description={texts.description}
      cancel={texts.cancel}
      confirm={texts.confirm}
      onConfirm={onConfirm}
    />
  );
});
