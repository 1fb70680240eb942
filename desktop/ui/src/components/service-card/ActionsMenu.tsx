// The card's actions menu: the engine actions that the service's state
// allows, the caller's own entries, then the logs and the raw JSON.
import { EllipsisVertical, FileBraces, FileText, Heart, Play, RotateCcw, Square } from "lucide-react";
import { memo } from "react";

import { Button } from "../ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator, DropdownMenuTrigger } from "../ui/dropdown-menu";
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

// Memoised: the menu primitive is the costliest part of a card to redraw, and a card redraws on every change of its record.
export const ActionsMenu = memo(function ActionsMenu({
  entries,
  customActions,
  disabled,
  onConfirm,
  onCheckHealth,
  onViewLogs,
  onViewJson,
}: ActionsMenuProps) {
  const item = (entry: MenuEntry, key: number) => {
    switch (entry.kind) {
      case "start":
        return (
          <DropdownMenuItem key={key} disabled={disabled} onSelect={() => onConfirm("start")}>
            <Play className="text-green-600" />
            {texts.start}
          </DropdownMenuItem>
        );
      case "stop":
        return (
          <DropdownMenuItem key={key} disabled={disabled} onSelect={() => onConfirm("stop")}>
            <Square className="text-red-600" />
            {texts.stop}
          </DropdownMenuItem>
        );
      case "restart":
        return (
          <DropdownMenuItem key={key} disabled={disabled} onSelect={() => onConfirm("restart")}>
            <RotateCcw className="text-red-600" />
            {texts.restart}
          </DropdownMenuItem>
        );
      case "checkHealth":
        return (
          <DropdownMenuItem key={key} disabled={disabled} onSelect={onCheckHealth}>
            <Heart className="text-blue-600" />
            {texts.checkHealth}
          </DropdownMenuItem>
        );
      case "custom": {
        const { label, icon: Icon, onClick } = customActions[entry.index];
        return (
          <DropdownMenuItem key={key} disabled={disabled} onSelect={() => onClick()}>
            <Icon />
            {label}
          </DropdownMenuItem>
        );
      }
      case "separator":
        return <DropdownMenuSeparator key={key} />;
      case "viewLogs":
        return (
          <DropdownMenuItem key={key} disabled={disabled} onSelect={onViewLogs}>
            <FileText />
            {texts.viewLogs}
          </DropdownMenuItem>
        );
      case "viewJson":
        return (
          <DropdownMenuItem key={key} disabled={disabled} onSelect={onViewJson}>
            <FileBraces />
            {texts.viewJson}
          </DropdownMenuItem>
        );
    }
  };
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="ghost" size="icon" className="size-8" aria-label={texts.actionsButton}>
          <EllipsisVertical />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end">{entries.map(item)}</DropdownMenuContent>
    </DropdownMenu>
  );
});
