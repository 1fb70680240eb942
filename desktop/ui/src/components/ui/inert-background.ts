// While a menu or a select is open, the library hides the rest of the page
// from assistive technology with aria-hidden, yet its controls stay
// focusable; inert takes them out of reach as well. The popups render
// outside the page's root, so they stay usable.
import { useEffect, useState } from "react";

let openPopups = 0;

function setRootInert(inert: boolean): void {
  const root = document.getElementById("root");
  if (root) root.inert = inert;
}

/**
 * The open state of a popup, mirrored from its onOpenChange (and its opening
 * state, for one that opens as it mounts); the root is inert while any is
 * open (or until it unmounts).
 */
export function useInertBackground(onOpenChange?: (open: boolean) => void, openAtMount = false): (open: boolean) => void {
  const [open, setOpen] = useState(openAtMount);
  useEffect(() => {
    if (!open) return;
    if (openPopups++ === 0) setRootInert(true);
    return () => {
      if (--openPopups === 0) setRootInert(false);
    };
  }, [open]);
  return (next: boolean) => {
    setOpen(next);
    onOpenChange?.(next);
  };
}
