// What the pages read from one service record: its health, when its next
// health check is due and whether a restart is pending. The engine writes
// health as "unknown", "healthy" or "unhealthy" (the reason in
// `status_reason`) and its times as `health.next_check` and
// `restart.next_eligible`; the older forms "Healthy", {Unhealthy: reason},
// `next_healthcheck_at` and `next_restart_at` are read as well. The store
// keeps the records as sent, so the card and the dashboard read them only
// through here. Any key may be missing or of another type: nothing throws.
import type { ServiceInstance } from "../api/types";

export type HealthCondition = "healthy" | "unhealthy" | "unknown";
export type HealthTone = "green" | "red" | "gray";

export interface HealthReading {
  condition: HealthCondition;
  /** "Healthy", "Unhealthy: <reason>", "Unhealthy", "Unknown", or another text unchanged. */
  text: string;
  tone: HealthTone;
  /** Only for "unhealthy", when the record gives one. */
  reason?: string;
}

export const healthTexts = {
  healthy: "Healthy",
  unhealthy: "Unhealthy",
  unhealthyBecause: (reason: string) => `Unhealthy: ${reason}`,
  unknown: "Unknown",
} as const;

export const healthCheckTexts = {
  healthy: (name: string) => `Service '${name}' is healthy`,
  unhealthy: (name: string) => `Service '${name}' is unhealthy`,
  unhealthyBecause: (name: string, reason: string) => `Service '${name}' is unhealthy: ${reason}`,
  status: (name: string, status: string) => `Service '${name}' health status: ${status}`,
  completed: (name: string) => `Health check completed for '${name}'`,
} as const;

type Loose = Record<string, unknown>;

function isRecord(value: unknown): value is Loose {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function statusOf(service: ServiceInstance): Loose | undefined {
  const status: unknown = (service as unknown as Loose).status;
  return isRecord(status) ? status : undefined;
}

function partOfStatus(service: ServiceInstance, key: "health" | "restart"): Loose | undefined {
  const part = statusOf(service)?.[key];
  return isRecord(part) ? part : undefined;
}

const kHealthy: HealthReading = { condition: "healthy", text: healthTexts.healthy, tone: "green" };
const kUnknown: HealthReading = { condition: "unknown", text: healthTexts.unknown, tone: "gray" };

function unhealthy(reason: string | undefined): HealthReading {
  return reason === undefined
    ? { condition: "unhealthy", text: healthTexts.unhealthy, tone: "red" }
    : { condition: "unhealthy", text: healthTexts.unhealthyBecause(reason), tone: "red", reason };
}

/** The reading of a health `status` value, with the engine's `status_reason` beside it. */
export function readHealthStatus(status: unknown, statusReason?: unknown): HealthReading {
  if (status === "healthy" || status === "Healthy") return kHealthy;
  if (status === "unhealthy") return unhealthy(nonEmptyText(statusReason));
  if (typeof status === "string") return status === "" || status === "unknown" ? kUnknown : { ...kUnknown, text: status };
  if (isRecord(status)) {
    const reason = nonEmptyText(status.Unhealthy);
    if (reason !== undefined) return unhealthy(reason);
  }
  return kUnknown;
}

/** The service's health, or undefined when its record has none. */
export function readHealth(service: ServiceInstance): HealthReading | undefined {
  const health = partOfStatus(service, "health");
  return health && readHealthStatus(health.status, health.status_reason);
}

export function isHealthy(service: ServiceInstance): boolean {
  return readHealth(service)?.condition === "healthy";
}

export function isUnhealthy(service: ServiceInstance): boolean {
  return readHealth(service)?.condition === "unhealthy";
}

/** When the next health check is due, as the record writes it. */
export function nextHealthCheck(service: ServiceInstance): string | undefined {
  const health = partOfStatus(service, "health");
  return nonEmptyText(health?.next_check) ?? nonEmptyText(health?.next_healthcheck_at);
}

// The times a health check moves, in the engine's and the older forms.
const kHealthTimes = ["last_check", "next_check", "last_healthcheck_at", "next_healthcheck_at"] as const;

function withoutHealthTimes(service: ServiceInstance, health: Loose): string {
  const marks: Loose = {};
  // Whether each time is there still counts: some texts show only when one is.
  for (const key of kHealthTimes) marks[key] = nonEmptyText(health[key]) !== undefined;
  return JSON.stringify({ ...service, status: { ...statusOf(service), health: { ...health, ...marks } } });
}

/**
 * Whether two records of a service differ in no more than the times of its
 * health checks (each time present in both or in neither): what a check
 * moves on every interval, and what only a countdown and the raw record show.
 */
export function differsOnlyInHealthTimes(held: ServiceInstance, fresh: ServiceInstance): boolean {
  const [before, after] = [partOfStatus(held, "health"), partOfStatus(fresh, "health")];
  if (!before || !after) return false;
  return withoutHealthTimes(held, before) === withoutHealthTimes(fresh, after);
}

/** Failed probes in a row; 0 when the record has no count. */
export function consecutiveHealthFailures(service: ServiceInstance): number {
  const count = partOfStatus(service, "health")?.consecutive_failures;
  return typeof count === "number" ? count : 0;
}

// The engine's defaults for a service that declares no restart policy.
const kDefaultRestartMode = "limited";
const kDefaultRestartAttempts = 3;

/** Whether the service's policy still allows the engine one more restart. */
function policyAllowsRestart(service: ServiceInstance): boolean {
  const config: unknown = (service as unknown as Loose).restart;
  const policy = isRecord(config) ? config : {};
  const mode = typeof policy.mode === "string" ? policy.mode : kDefaultRestartMode;
  if (mode === "never") return false;
  if (mode !== "limited") return true;
  const attempts = typeof policy.attempts === "number" ? policy.attempts : kDefaultRestartAttempts;
  const count = partOfStatus(service, "restart")?.count;
  return (typeof count === "number" ? count : 0) < attempts;
}

/**
 * When the engine will restart the service, or undefined when it will not.
 * The engine restarts only a failed or unhealthy service whose policy still
 * allows it, and keeps `next_eligible` after a service recovers, so the time
 * alone does not make a restart pending.
 */
export function pendingRestart(service: ServiceInstance): string | undefined {
  const restart = partOfStatus(service, "restart");
  const at = nonEmptyText(restart?.next_eligible) ?? nonEmptyText(restart?.next_restart_at);
  if (at === undefined) return undefined;
  const failedOrUnhealthy = statusOf(service)?.state === "Failed" || isUnhealthy(service);
  return failedOrUnhealthy && policyAllowsRestart(service) ? at : undefined;
}

/** What the dashboard's summary line reads from the whole list. */
export interface ServiceListReading {
  healthy: number;
  nextHealthCheck?: string;
  nextRestart?: string;
  pendingRestarts: number;
}

/**
 * The earliest of the times offered, by the instant each names: the engine
 * writes 0, 3, 6 or 9 fraction digits, so as texts "…:00Z" would sort after
 * "…:00.5Z". An unreadable time never wins over a readable one; of equal
 * times the first stays.
 */
class Earliest {
  text: string | undefined;
  // The held text's time, parsed once: a list of 100 services is read on every poll.
  private ms = Number.NaN;

  offer(text: string): void {
    const ms = Date.parse(text);
    if (this.text !== undefined && (Number.isNaN(ms) || (!Number.isNaN(this.ms) && ms >= this.ms))) return;
    this.text = text;
    this.ms = ms;
  }
}

export function readServiceList(services: readonly ServiceInstance[]): ServiceListReading {
  const reading: ServiceListReading = { healthy: 0, pendingRestarts: 0 };
  const nextCheck = new Earliest();
  const nextRestart = new Earliest();
  for (const service of services) {
    if (isHealthy(service)) reading.healthy += 1;
    const check = nextHealthCheck(service);
    if (check !== undefined) nextCheck.offer(check);
    const restart = pendingRestart(service);
    if (restart !== undefined) {
      reading.pendingRestarts += 1;
      nextRestart.offer(restart);
    }
  }
  if (nextCheck.text !== undefined) reading.nextHealthCheck = nextCheck.text;
  if (nextRestart.text !== undefined) reading.nextRestart = nextRestart.text;
  return reading;
}

export type HealthCheckNoticeKind = "success" | "warning" | "info";

export interface HealthCheckNotice {
  kind: HealthCheckNoticeKind;
  message: string;
}

/** The toast after a health check, from the service as listed after it (undefined: no longer listed). */
export function healthCheckNotice(name: string, service: ServiceInstance | undefined): HealthCheckNotice {
  const health = service && readHealth(service);
  if (!health) return { kind: "success", message: healthCheckTexts.completed(name) };
  switch (health.condition) {
    case "healthy":
      return { kind: "success", message: healthCheckTexts.healthy(name) };
    case "unhealthy":
      return {
        kind: "warning",
        message: health.reason === undefined ? healthCheckTexts.unhealthy(name) : healthCheckTexts.unhealthyBecause(name, health.reason),
      };
    case "unknown":
      return { kind: "info", message: healthCheckTexts.status(name, health.text) };
  }
}
