// The card's actions menu: the engine actions that the service's state
// allows, the caller's own entries, then the logs and the raw JSON.
import { EllipsisVertical } from "lucide-react";
import { memo } from "react";

import { deferredPart } from "../LazyPart";
import { Button } from "../ui/button";
import { serviceCardTexts as texts, type ConfirmationType } from "./texts";
import type { CustomAction } from "./types";

export type MenuEntry =
  | { kind: ConfirmationType }
  | { kind: "checkHealth" }
  | { kind: "custom"; index: number }
  | { kind: "separator" }
  | { kind: "viewLogs" }
  | { kind: "viewJson" };

/** Which of the caller's callbacks are given. */
export interface OfferedActions {
  start: boolean;
  stop: boolean;
  restart: boolean;
  checkHealth: boolean;
  viewLogs: boolean;
}

/** The menu's entries in order. "Starting", "Stopping" and "Downloading" offer no engine action. */
export function menuEntries(state: unknown, offered: OfferedActions, customCount: number): MenuEntry[] {
  const entries: MenuEntry[] = [];
  const running = state === "Running";
  if ((state === "Stopped" || state === "Failed") && offered.start) entries.push({ kind: "start" });
  if (running && offered.stop) entries.push({ kind: "stop" });
  if (running && offered.restart) entries.push({ kind: "restart" });
  if (running && offered.checkHealth) entries.push({ kind: "checkHealth" });
  for (let index = 0; index < customCount; index++) entries.push({ kind: "custom", index });
  if (state === "Stopped" || state === "Failed" || running || customCount > 0) entries.push({ kind: "separator" });
  if (offered.viewLogs) entries.push({ kind: "viewLogs" });
  entries.push({ kind: "viewJson" });
  return entries;
}

export interface ActionsMenuProps {
  entries: MenuEntry[];
  customActions: CustomAction[];
  disabled: boolean;
  onConfirm: (type: ConfirmationType) => void;
  onCheckHealth: () => void;
  onViewLogs: () => void;
  onViewJson: () => void;
}

const useMenuPopup = deferredPart(() => import("./ActionsMenuPopup").then((module) => module.ActionsMenuPopup));

/**
 * The menu button; the menu's module (the menu primitives and their
 * positioning) comes when the button is first approached, and a press
 * before it has come opens the menu once it has.
 */
// Memoised: a card redraws on every change of its record, its menu only when its own entries change.
export const ActionsMenu = memo(function ActionsMenu(props: ActionsMenuProps) {
  const { Part: Popup, pressed, focused, standIn } = useMenuPopup();
  if (Popup) return <Popup {...props} defaultOpen={pressed} takeFocus={focused} />;
  return (
    <Button
      variant="ghost"
      size="icon"
      className="size-8"
      aria-label={texts.actionsButton}
      aria-haspopup="menu"
      aria-expanded={false}
      data-state="closed"
      {...standIn}
    >
      <EllipsisVertical />
    </Button>
  );
});
