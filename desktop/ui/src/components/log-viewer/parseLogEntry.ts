// One engine log line as the viewer shows it: a normalised level for the
// badge and the filter, the message with JSON log records condensed into
// one readable line, and the raw text that copies and downloads carry.
import type { LogEntry } from "../../api/types";

export type LogLevel = "error" | "warn" | "info" | "debug" | "trace" | "unknown";

export const kLogLevels: readonly Exclude<LogLevel, "unknown">[] = ["error", "warn", "info", "debug", "trace"];

export interface ParsedLogEntry {
  timestamp: string;
  level: LogLevel;
  message: string;
  /** The message as shown: a condensed record's pieces each isolated, so that a direction override in one stays in it. */
  shown: string;
  raw: string;
}

// First-strong isolate and pop directional isolate.
const isolated = (piece: string) => `\u2068${piece}\u2069`;

export function normaliseLevel(level: string): LogLevel {
  const lower = level.toLowerCase();
  if (lower === "warning") return "warn";
  return (kLogLevels as readonly string[]).includes(lower) ? (lower as LogLevel) : "unknown";
}

const kRecordKeys = ["name", "msg", "message", "pid", "hostname"] as const;

function isSet(value: unknown): boolean {
  return value !== undefined && value !== null;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

/**
 * The one-line form of a JSON log record, or undefined when the message is
 * none: not JSON, not an object (42, true, "text", [1,2] or null), or an
 * object without any of the record's keys, which would condense to nothing.
 */
function condenseRecord(message: string, wrap: (piece: string) => string = (piece) => piece): string | undefined {
  let value: unknown;
  try {
    value = JSON.parse(message);
  } catch {
    return undefined;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  if (!kRecordKeys.some((key) => isSet(record[key]))) return undefined;
  const parts: string[] = [];
  if (isSet(record.name)) parts.push(`[${wrap(text(record.name))}]`);
  const body = isSet(record.msg) ? record.msg : record.message;
  if (isSet(body)) parts.push(wrap(text(body)));
  const details: string[] = [];
  if (isSet(record.pid) && record.pid !== 0) details.push(`pid: ${wrap(text(record.pid))}`);
  if (isSet(record.hostname)) details.push(`host: ${wrap(text(record.hostname))}`);
  if (details.length > 0) parts.push(`(${details.join(", ")})`);
  return parts.join(" ");
}

export function parseLogEntry(entry: LogEntry): ParsedLogEntry {
  const received = typeof entry.level === "string" ? entry.level : "";
  const original = typeof entry.message === "string" ? entry.message : "";
  const message = condenseRecord(original) ?? original;
  return {
    timestamp: entry.timestamp,
    level: normaliseLevel(received),
    message,
    shown: message === original ? original : condenseRecord(original, isolated)!,
    raw: `[${entry.timestamp}] [${received.toUpperCase()}] ${message}`,
  };
}
