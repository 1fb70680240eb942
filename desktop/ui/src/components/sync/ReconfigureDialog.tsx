// The question before the sync service is set up again.
import { ConfirmDialog } from "../ui/confirm-dialog";
import { syncCardTexts } from "./texts";

export interface ReconfigureDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onContinue: () => void;
}

export function ReconfigureDialog({ open, onOpenChange, onContinue }: ReconfigureDialogProps) {
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={onOpenChange}
      title={syncCardTexts.confirmTitle}
      description={syncCardTexts.confirmText}
      cancel={syncCardTexts.cancel}
      confirm={syncCardTexts.continue}
      confirmClassName="bg-destructive text-destructive-foreground hover:bg-destructive/90"
      onConfirm={onContinue}
    />
  );
}
