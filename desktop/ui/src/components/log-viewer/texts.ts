// The log viewer's own words, each written once.
import type { LogLevel } from "./parseLogEntry";

export const logViewerTexts = {
  lines: (shown: number, total: number, filtered: boolean) => (filtered ? `${shown} of ${total} lines` : `${shown} lines`),
  search: "Search logs...",
  levelLabel: "Level",
  allLevels: "All levels",
  lineCountLabel: "Lines",
  bodyLabel: "Log lines",
  levelEntry: (level: Exclude<LogLevel, "unknown">, count: number) =>
    `${level.charAt(0).toUpperCase()}${level.slice(1)} (${count})`,
  noMatch: "No logs match your filters",
  noLogs: "No logs available",
  live: "Live",
  paused: "Paused",
  lastUpdated: "Last updated: ",
  linesFooter: "Lines: ",
  selectedFooter: "Selected: ",
  wrapTitle: "Toggle line wrapping",
  autoRefreshTitle: "Toggle auto-refresh",
  refreshTitle: "Refresh logs",
  copySelectedTitle: (count: number) => `Copy ${count} selected lines`,
  clearSelectionTitle: "Clear selection",
  clearSelection: "×",
  copyAllTitle: "Copy all logs",
  downloadTitle: "Download logs",
  copiedLines: (count: number) => `${count} lines copied to clipboard`,
  copiedAll: "All logs copied to clipboard",
  downloaded: (name: string) => `Downloaded logs for ${name}`,
  downloadName: (name: string, now: number) => `${name}-logs-${now}.log`,
  copyFailed: "Failed to copy:",
} as const;

export const kLineCounts = [50, 100, 200, 500, 1000] as const;
export const kDefaultLineCount = 100;
