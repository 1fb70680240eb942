// The confirmation before a start, stop or restart.
import { useRef, type RefObject } from "react";

import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../ui/alert-dialog";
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
  /** Where the focus goes on closing: the menu's entry that opened the dialog is gone by then. */
  returnFocusTo: RefObject<HTMLElement | null>;
  onClose: () => void;
  onConfirm: () => void;
}

export function ConfirmationDialog({ type, label, returnFocusTo, onClose, onConfirm }: ConfirmationDialogProps) {
  // The texts stay while the closing animation runs, after the type went back to none.
  const shown = useRef(type);
  if (type !== null) shown.current = type;
  if (shown.current === null) return null;
  const words = confirmationTexts[shown.current];
  return (
    <AlertDialog open={type !== null} onOpenChange={(open) => !open && onClose()}>
      <AlertDialogContent
        onCloseAutoFocus={(event) => {
          event.preventDefault();
          returnFocusTo.current?.focus({ preventScroll: true });
        }}
      >
        <AlertDialogHeader>
          <AlertDialogTitle>{words.title(label)}</AlertDialogTitle>
          <AlertDialogDescription>{words.description(label)}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>{serviceCardTexts.cancel}</AlertDialogCancel>
          <AlertDialogAction className={kConfirmLooks[shown.current]} onClick={onConfirm}>
            {words.confirm}
          </AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
