// The one toast region. Pages raise toasts with the library's toast.success,
// toast.error, toast.info and toast.warning. Each setting is written out,
// library default or not, so that an upgrade cannot change it unseen.
import type { CSSProperties } from "react";
import { Toaster as ToastRegion, type ToasterProps } from "sonner";

export const kToastSettings = {
  position: "bottom-right",
  visibleToasts: 3,
  duration: 4000,
  hotkey: ["altKey", "KeyT"],
  containerAriaLabel: "Notifications",
} as const satisfies Partial<ToasterProps>;

/** The region's label as the library builds it: the container label, a blank and the hot key. */
export const kToastRegionLabel = "Notifications alt+T";

// Normal toasts take the theme's popover colours; success and error toasts
// have their own rules in index.css.
const kNormalColours = {
  "--normal-bg": "hsl(var(--popover))",
  "--normal-text": "hsl(var(--popover-foreground))",
  "--normal-border": "hsl(var(--border))",
} as CSSProperties;

export function Toaster() {
  return (
    <ToastRegion
      {...kToastSettings}
      hotkey={[...kToastSettings.hotkey]}
      // The page has one, light, theme; "system" would draw dark toasts on it
      // under a dark preference, with text the light page makes unreadable.
      theme="light"
      style={kNormalColours}
    />
  );
}
