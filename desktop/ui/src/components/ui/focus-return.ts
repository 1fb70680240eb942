import { useRef } from "react";

interface AutoFocusHandlers {
  onOpenAutoFocus?: (event: Event) => void;
  onCloseAutoFocus?: (event: Event) => void;
}

/**
 * An item of an open menu is about to go with its menu, so the focus goes
 * back to the button that opened the menu instead.
 */
function lastingOpener(active: Element | null): HTMLElement | null {
  if (!(active instanceof HTMLElement)) return null;
  const menu = active.closest('[role="menu"]');
  const triggerId = menu?.getAttribute("aria-labelledby");
  const trigger = triggerId ? document.getElementById(triggerId) : null;
  return trigger ?? active;
}

/**
 * Gives the focus back, on closing, to the element that had it when the
 * content opened. The primitive returns it only to its own trigger
 * component, and the pages open their dialogs from state, so without this
 * the focus would fall to the page's body. A caller's handler that calls
 * preventDefault keeps the say.
 */
export function useFocusReturn({ onOpenAutoFocus, onCloseAutoFocus }: AutoFocusHandlers): Required<AutoFocusHandlers> {
  const opener = useRef<HTMLElement | null>(null);
  return {
    onOpenAutoFocus: (event) => {
      // Still the opener: the content takes the focus after this event.
      // Whether the menu that chose it has finished closing by now is a
      // matter of timing.
      opener.current = lastingOpener(document.activeElement);
      onOpenAutoFocus?.(event);
    },
    onCloseAutoFocus: (event) => {
      onCloseAutoFocus?.(event);
      if (event.defaultPrevented) return;
      event.preventDefault();
      opener.current?.focus({ preventScroll: true });
    },
  };
}
