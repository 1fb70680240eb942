// What the sync card makes of the sync service's status answer: its health,
// and the uptime and time-ago texts of its details.
import type { TolvdStatus } from "../../api/tolvdStatusClient";

export type SyncHealthIcon = "check" | "warning" | "error" | "question";

export interface SyncHealth {
  displayText: string;
  icon: SyncHealthIcon;
}

export const syncHealthTexts = {
  unknown: "Unknown",
  reconnecting: "Reconnecting",
  disconnected: "Disconnected",
  pending: (count: number) => `${count} Pending`,
  initialSync: "Initial Sync",
  syncing: "Syncing",
  synced: "Synced",
  connected: "Connected",
  never: "Never",
  invalid: "Invalid",
  justNow: "Just now",
  minutesAgo: (n: number) => `${n}m ago`,
  hoursAgo: (n: number) => `${n}h ago`,
  daysAgo: (n: number) => `${n}d ago`,
  noUptime: "N/A",
} as const;

/** Above this many pending entries the health is an error; above the lower one a warning. */
const kPendingError = 100;
const kPendingWarning = 10;

type Part = Record<string, unknown>;

// An answer without one of its parts reads that part as empty: no
// connection then counts as a lost one.
function part(value: unknown): Part {
  return typeof value === "object" && value !== null ? (value as Part) : {};
}

const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function deriveSyncHealth(status: TolvdStatus | null): SyncHealth {
  if (!status) return { displayText: syncHealthTexts.unknown, icon: "question" };
  const connection = part(status.connection);
  const downstream = part(status.downstream);
  const upstream = part(status.upstream);

  // A missing lastError counts as an error: only null says there is none.
  if (connection.state !== "connected" || connection.lastError !== null) {
    const reconnecting = connection.state === "reconnecting";
    return { displayText: reconnecting ? syncHealthTexts.reconnecting : syncHealthTexts.disconnected, icon: "error" };
  }
  const pending = count(downstream.pendingLogs) + count(upstream.queueSize);
  if (pending > kPendingError) return { displayText: syncHealthTexts.pending(pending), icon: "error" };
  const stale = downstream.mode === "stale";
  const syncing = stale || downstream.status === "syncing" || upstream.status === "syncing";
  if (syncing) return { displayText: stale ? syncHealthTexts.initialSync : syncHealthTexts.syncing, icon: "warning" };
  if (pending > kPendingWarning) return { displayText: syncHealthTexts.pending(pending), icon: "warning" };
  const synced = downstream.status === "synced" && upstream.status === "synced";
  return { displayText: synced ? syncHealthTexts.synced : syncHealthTexts.connected, icon: "check" };
}

/** "1d 1h", "1h 0m", "1m 1s" or "0s" from milliseconds; "N/A" for none or 0. */
export function formatUptime(ms: unknown): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms === 0) return syncHealthTexts.noUptime;
  const s = Math.floor(ms / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (d > 0) return `${d}d ${h % 24}h`;
  if (h > 0) return `${h}h ${m % 60}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

/** The age of a date-time (a text or epoch milliseconds) in whole units; a future time is "Just now". */
export function formatTimeAgo(value: unknown, now: number = Date.now()): string {
  if (value === undefined || value === null || value === "" || value === 0) return syncHealthTexts.never;
  const time = typeof value === "number" || typeof value === "string" ? new Date(value).getTime() : Number.NaN;
  if (Number.isNaN(time)) return syncHealthTexts.invalid;
  const age = Math.floor((now - time) / 1000);
  if (age < 60) return syncHealthTexts.justNow;
  if (age < 3_600) return syncHealthTexts.minutesAgo(Math.floor(age / 60));
  if (age < 86_400) return syncHealthTexts.hoursAgo(Math.floor(age / 3_600));
  return syncHealthTexts.daysAgo(Math.floor(age / 86_400));
}
