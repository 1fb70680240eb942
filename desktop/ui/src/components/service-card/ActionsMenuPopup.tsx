// The card's actions menu itself, fetched when a card's menu button is first
// approached (pointer or focus): the dashboard's first view shows only the buttons.
import { EllipsisVertical, FileBraces, FileText, Heart, Play, RotateCcw, Square } from "lucide-react";
import { useEffect, useRef } from "react";

import { Button } from "../ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator, DropdownMenuTrigger } from "../ui/dropdown-menu";
import type { ActionsMenuProps, MenuEntry } from "./ActionsMenu";
import { serviceCardTexts as texts } from "./texts";

export interface ActionsMenuPopupProps extends ActionsMenuProps {
  /** Pressed before the menu had loaded: it opens at once. */
  defaultOpen: boolean;
  /** The stand-in button had the focus: the real one takes it over. */
  takeFocus: boolean;
}

export function ActionsMenuPopup({
  entries,
  customActions,
  disabled,
  onConfirm,
  onCheckHealth,
  onViewLogs,
  onViewJson,
  defaultOpen,
  takeFocus,
}: ActionsMenuPopupProps) {
  const trigger = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (takeFocus && !defaultOpen) trigger.current?.focus();
  }, [takeFocus, defaultOpen]);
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
    <DropdownMenu defaultOpen={defaultOpen}>
      <DropdownMenuTrigger asChild>
        <Button ref={trigger} variant="ghost" size="icon" className="size-8" aria-label={texts.actionsButton}>
          <EllipsisVertical />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end">{entries.map(item)}</DropdownMenuContent>
    </DropdownMenu>
  );
}
