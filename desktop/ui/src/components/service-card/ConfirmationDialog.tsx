// The confirmation before a start, stop or restart.
import { useRef } from "react";

import { ConfirmDialog } from "../ui/confirm-dialog";
import { Isolated } from "../Isolated";
import { confirmationTexts, serviceCardTexts, type ConfirmationType } from "./texts";

// Stop and restart interrupt the service, so their button is red.
const kConfirmLooks: Record<ConfirmationType, string | undefined> = {
  start: undefined,
  stop: "bg-red-600 hover:bg-red-700",
  restart: "bg-red-600 hover:bg-red-700",
};

export interface ConfirmationDialogProps {
  type: ConfirmationType | null;
  label: string;
  onClose: () => void;
  onConfirm: () => void;
}

export function ConfirmationDialog({ type, label, onClose, onConfirm }: ConfirmationDialogProps) {
  // The texts stay while the closing animation runs, after the type went back to none.
  const shown = useRef(type);
  if (type !== null) shown.current = type;
  if (shown.current === null) return null;
  const words = confirmationTexts[shown.current];
  return (
    <ConfirmDialog
      open={type !== null}
      onOpenChange={(open) => !open && onClose()}
      title={<Isolated sentence={words.title} value={label} />}
      description={<Isolated sentence={words.description} value={label} />}
      cancel={serviceCardTexts.cancel}
      confirm={words.confirm}
      confirmClassName={kConfirmLooks[shown.current]}
      onConfirm={onConfirm}
    />
  );
}
