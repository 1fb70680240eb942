// Modal: the focus stays inside, Escape or a press outside closes it
// (the primitive's own behaviour), and the focus returns to the opener.
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { XIcon } from "lucide-react";
import type { ComponentProps } from "react";

import { mergeClassNames } from "../../lib/utils";
import { kCentredContentLook, kCloseCrossLook, kDialogHeaderLook, kOverlayLook } from "./dialog-looks";
import { useFocusReturn } from "./focus-return";

export const kCloseText = "Close";

/** The corner cross of dialogs and sheets; its text is for screen readers only. */
export function CloseCross({ slot }: { slot: string }) {
  return (
    <DialogPrimitive.Close data-slot={slot} className={kCloseCrossLook}>
      <XIcon />
      <span className="sr-only">{kCloseText}</span>
    </DialogPrimitive.Close>
  );
}

export function Dialog(props: ComponentProps<typeof DialogPrimitive.Root>) {
  return <DialogPrimitive.Root data-slot="dialog" {...props} />;
}

export function DialogPortal(props: ComponentProps<typeof DialogPrimitive.Portal>) {
  return <DialogPrimitive.Portal data-slot="dialog-portal" {...props} />;
}

export function DialogOverlay({ className, ...props }: ComponentProps<typeof DialogPrimitive.Overlay>) {
  return <DialogPrimitive.Overlay data-slot="dialog-overlay" className={mergeClassNames(kOverlayLook, className)} {...props} />;
}

export function DialogContent({
  className,
  children,
  showCloseButton = true,
  onOpenAutoFocus,
  onCloseAutoFocus,
  ...props
}: ComponentProps<typeof DialogPrimitive.Content> & { showCloseButton?: boolean }) {
  const focusReturn = useFocusReturn({ onOpenAutoFocus, onCloseAutoFocus });
  return (
    <DialogPortal>
      <DialogOverlay />
      <DialogPrimitive.Content
        data-slot="dialog-content"
        className={mergeClassNames(kCentredContentLook, className)}
        {...focusReturn}
        {...props}
      >
        {children}
        {showCloseButton && <CloseCross slot="dialog-close" />}
      </DialogPrimitive.Content>
    </DialogPortal>
  );
}

export function DialogHeader({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="dialog-header" className={mergeClassNames(kDialogHeaderLook, className)} {...props} />;
}

export function DialogTitle({ className, ...props }: ComponentProps<typeof DialogPrimitive.Title>) {
  return (
    <DialogPrimitive.Title data-slot="dialog-title" className={mergeClassNames("text-lg font-semibold leading-none", className)} {...props} />
  );
}

export function DialogDescription({ className, ...props }: ComponentProps<typeof DialogPrimitive.Description>) {
  return (
    <DialogPrimitive.Description
      data-slot="dialog-description"
      className={mergeClassNames("text-sm text-muted-foreground", className)}
      {...props}
    />
  );
}
