// The recent output of one service in a dark terminal-like panel: search,
// level filter, line count, wrap, following the newest line, selection,
// copies and the download. The viewer fetches nothing: it shows the entries
// it is given and reports the user's choices to its host.
import { Activity, Clock, Copy, Download, Pause, Play, RefreshCw, Search, Terminal, WrapText } from "lucide-react";
import { useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { toast } from "sonner";

import type { LogEntry } from "../../api/types";
import { mergeClassNames } from "../../lib/utils";
import { Badge } from "../ui/badge";
import { Button, type ButtonProps } from "../ui/button";
import { Input } from "../ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../ui/select";
import { AnsiText } from "./AnsiText";
import { clickSelection, keySelection, levelCounts, selectedRawLines, shownLines, type LevelFilter } from "./logLists";
import { kLogLevels, parseLogEntry, type LogLevel } from "./parseLogEntry";
import { kDefaultLineCount, kLineCounts, logViewerTexts as texts } from "./texts";

export interface ServiceLogViewerProps {
  serviceName: string;
  logs: LogEntry[];
  isLoading?: boolean;
  onRefresh: () => void;
  onLineCountChange: (lines: number) => void;
  /** The count the host's fetches use; the selector starts from it. */
  lineCount?: number;
  autoRefresh?: boolean;
  /** When the logs on show were fetched; without it, the time of the latest redraw. */
  lastUpdated?: Date;
  onAutoRefreshChange: (autoRefresh: boolean) => void;
  className?: string;
}

// Whole class names, so that the style sheet's scan finds them.
// The 300 shades keep 4.5:1 on a selected line's tint too.
const kLevelClasses: Record<LogLevel, string> = {
  error: "bg-red-500/20 text-red-300 border-red-500/30",
  warn: "bg-yellow-500/20 text-yellow-300 border-yellow-500/30",
  info: "bg-blue-500/20 text-blue-300 border-blue-500/30",
  debug: "bg-gray-500/20 text-gray-300 border-gray-500/30",
  trace: "bg-purple-500/20 text-purple-300 border-purple-500/30",
  unknown: "bg-gray-500/20 text-gray-300 border-gray-500/30",
};

const kFollowSlackPx = 10;
const kHeaderButton = "h-8 border-gray-600 bg-gray-700 px-2 text-gray-100 hover:bg-gray-600 hover:text-white";

// A button of the header: its label is both its tooltip and its accessible name.
function HeaderButton({ label, className, ...props }: { label: string } & Omit<ButtonProps, "title" | "aria-label">) {
  return (
    <Button
      variant="outline"
      size="sm"
      title={label}
      aria-label={label}
      className={mergeClassNames(kHeaderButton, className)}
      {...props}
    />
  );
}

/** Writes to the clipboard and toasts only once the write has settled well; a failed write only logs. */
async function copyText(text: string, success: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch (error) {
    console.error(texts.copyFailed, error);
    return;
  }
  toast.success(success);
}

export function ServiceLogViewer({
  serviceName,
  logs,
  isLoading = false,
  onRefresh,
  onLineCountChange,
  lineCount = kDefaultLineCount,
  autoRefresh = false,
  lastUpdated,
  onAutoRefreshChange,
  className,
}: ServiceLogViewerProps) {
  const [search, setSearch] = useState("");
  const [level, setLevel] = useState<LevelFilter>("all");
  const [selectedCount, setSelectedCount] = useState(lineCount);
  const [wrap, setWrap] = useState(false);
  const [selection, setSelection] = useState<ReadonlySet<number>>(() => new Set());
  const follow = useRef(true);
  const body = useRef<HTMLDivElement>(null);

  const parsed = useMemo(() => logs.map(parseLogEntry), [logs]);
  const counts = useMemo(() => levelCounts(parsed), [parsed]);
  const shown = useMemo(() => shownLines(parsed, search, level), [parsed, search, level]);
  const filtered = search !== "" || level !== "all";

  useLayoutEffect(() => {
    const element = body.current;
    if (element && follow.current) element.scrollTop = element.scrollHeight;
  }, [shown]);

  const onScroll = () => {
    const element = body.current;
    if (element) follow.current = element.scrollTop + element.clientHeight >= element.scrollHeight - kFollowSlackPx;
  };

  const onLineClick = (position: number, event: MouseEvent) => {
    setActive(position);
    setSelection((held) => clickSelection(held, position, { shift: event.shiftKey, toggle: event.ctrlKey || event.metaKey }));
  };

  // The keyboard selects as the mouse does, on the line it has made active.
  const lineIds = useId();
  const lineId = (position: number) => `${lineIds}-${position}`;
  const [active, setActive] = useState<number | null>(null);
  const activeShown = active !== null && active < shown.length ? active : null;
  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = keySelection(selection, activeShown, event.key, event.shiftKey, shown.length);
    if (step === undefined) return;
    event.preventDefault();
    setActive(step.active);
    setSelection(step.selection);
    document.getElementById(lineId(step.active))?.scrollIntoView({ block: "nearest" });
  };

  const copySelected = () => {
    const lines = selectedRawLines(selection, shown);
    if (lines.length === 0) return;
    void copyText(lines.join("\n"), texts.copiedLines(lines.length));
  };

  const copyAll = () => void copyText(shown.map((line) => line.raw).join("\n"), texts.copiedAll);

  const download = () => {
    const blob = new Blob([shown.map((line) => line.raw).join("\n")], { type: "text/plain" });
    const address = URL.createObjectURL(blob);
    const link = document.createElement("a");
    link.href = address;
    link.download = texts.downloadName(serviceName, Date.now());
    document.body.appendChild(link);
    link.click();
    link.remove();
    URL.revokeObjectURL(address);
    toast.success(texts.downloaded(serviceName));
  };

  const chooseLineCount = (value: string) => {
    const lines = Number(value);
    setSelectedCount(lines);
    onLineCountChange(lines);
  };

  return (
    <div data-testid="log-viewer" className={mergeClassNames("flex flex-col bg-gray-900 text-gray-100", className)}>
      <div className="flex shrink-0 flex-wrap items-center gap-2 border-b border-gray-700 bg-gray-800 px-4 py-2 pr-12">
        <Terminal className="size-4 text-green-400" />
        <span className="max-w-xs truncate font-bold" title={serviceName}>
          <bdi>{serviceName}</bdi>
        </span>
        <Badge variant="outline" data-testid="log-line-count" className="border-gray-600 text-gray-300">
          {texts.lines(shown.length, parsed.length, filtered)}
        </Badge>
        <div className="relative max-w-80 flex-1">
          <Search className="absolute left-2 top-1/2 size-4 -translate-y-1/2 text-gray-400" />
          <Input
            className="h-8 border-gray-600 bg-gray-700 pl-8 text-gray-100"
            placeholder={texts.search}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </div>
        <Select value={level} onValueChange={(value) => setLevel(value as LevelFilter)}>
          <SelectTrigger size="sm" aria-label={texts.levelLabel} className="w-28 border-gray-600 bg-gray-700 text-gray-100">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="all">{texts.allLevels}</SelectItem>
            {kLogLevels.map((entry) => (
              <SelectItem key={entry} value={entry}>
                {texts.levelEntry(entry, counts[entry])}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <Select value={String(selectedCount)} onValueChange={chooseLineCount}>
          <SelectTrigger size="sm" aria-label={texts.lineCountLabel} className="w-20 border-gray-600 bg-gray-700 text-gray-100">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {kLineCounts.map((count) => (
              <SelectItem key={count} value={String(count)}>
                {String(count)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <HeaderButton
          label={texts.wrapTitle}
          aria-pressed={wrap}
          className={wrap ? "bg-blue-600 hover:bg-blue-600" : undefined}
          onClick={() => setWrap((on) => !on)}
        >
          <WrapText />
        </HeaderButton>
        <HeaderButton
          label={texts.autoRefreshTitle}
          className={autoRefresh ? "bg-green-600 hover:bg-green-600" : undefined}
          onClick={() => onAutoRefreshChange(!autoRefresh)}
        >
          {autoRefresh ? <Pause /> : <Play />}
        </HeaderButton>
        <HeaderButton label={texts.refreshTitle} disabled={isLoading} onClick={onRefresh}>
          <RefreshCw className={mergeClassNames(isLoading && "animate-spin")} />
        </HeaderButton>
        {selection.size > 0 && (
          <>
            <HeaderButton label={texts.copySelectedTitle(selection.size)} onClick={copySelected}>
              <Copy />
              {selection.size}
            </HeaderButton>
            <HeaderButton label={texts.clearSelectionTitle} onClick={() => setSelection(new Set())}>
              {texts.clearSelection}
            </HeaderButton>
          </>
        )}
        <HeaderButton label={texts.copyAllTitle} onClick={copyAll}>
          <Copy />
        </HeaderButton>
        <HeaderButton label={texts.downloadTitle} onClick={download}>
          <Download />
        </HeaderButton>
      </div>

      <div
        ref={body}
        data-testid="log-body"
        // Focusable, so that the keyboard scrolls it too.
        tabIndex={0}
        role="region"
        aria-label={texts.bodyLabel}
        onScroll={onScroll}
        className="min-h-0 flex-1 overflow-auto p-4 font-mono text-sm leading-relaxed [scrollbar-width:thin]"
      >
        {shown.length === 0 ? (
          <div className="flex h-full items-center justify-center text-gray-400">{filtered ? texts.noMatch : texts.noLogs}</div>
        ) : (
          <div
            role="listbox"
            aria-multiselectable
            aria-label={texts.bodyLabel}
            tabIndex={0}
            aria-activedescendant={activeShown === null ? undefined : lineId(activeShown)}
            onKeyDown={onListKey}
            className="outline-none focus-visible:ring-2 focus-visible:ring-blue-400"
          >
            {shown.map((line, position) => (
              <div
                key={position}
                id={lineId(position)}
                data-testid="log-line"
                role="option"
                aria-selected={selection.has(position)}
                onClick={(event) => onLineClick(position, event)}
                className={mergeClassNames(
                  "flex cursor-pointer gap-2 border-l-2 border-transparent hover:bg-gray-800",
                  selection.has(position) && "border-blue-400 bg-blue-600/20",
                  position === activeShown && "outline outline-1 outline-gray-400",
                  !wrap && "whitespace-nowrap",
                )}
              >
                <span className="min-w-12 shrink-0 select-none text-right text-xs leading-relaxed text-gray-400">{position + 1}</span>
                <Badge variant="outline" className={mergeClassNames("h-fit shrink-0 select-none text-[10px]", kLevelClasses[line.level])}>
                  {line.level.toUpperCase()}
                </Badge>
                <span className={mergeClassNames("[unicode-bidi:isolate]", wrap ? "whitespace-pre-wrap break-all" : "whitespace-pre")}>
                  <AnsiText text={line.shown} />
                </span>
              </div>
            ))}
          </div>
        )}
      </div>

      <div className="flex shrink-0 items-center gap-4 border-t border-gray-700 bg-gray-800 px-4 py-1 text-xs text-gray-400">
        <span className="flex items-center gap-1">
          <Activity className="size-3" />
          {autoRefresh ? texts.live : texts.paused}
        </span>
        <span className="flex items-center gap-1">
          <Clock className="size-3" />
          {texts.lastUpdated}
          <span data-testid="log-last-updated">{(lastUpdated ?? new Date()).toLocaleTimeString()}</span>
        </span>
        <span className="ml-auto" data-testid="log-footer-counts">
          {texts.linesFooter}
          {shown.length}
          {selection.size > 0 && `  ${texts.selectedFooter}${selection.size}`}
        </span>
      </div>
    </div>
  );
}
