import { describe, expect, it } from "vitest";

import type { RestartConfig, ServiceInstance, ServiceState } from "../../src/api/types";
import {
  differsOnlyInHealthTimes,
  healthCheckNotice,
  nextHealthCheck,
  pendingRestart,
  readHealth,
  readHealthStatus,
  readServiceList,
  type HealthReading,
} from "../../src/lib/serviceReading";
import { binaryService, instanceOf, noRestarts, runningStatus, stoppedStatus, unknownHealth } from "../fake-engine/records";

const kNow = Date.parse("2025-03-10T12:00:00.000Z");
const inSeconds = (s: number) => new Date(kNow + s * 1000).toISOString();

interface Shape {
  state?: ServiceState;
  health?: Record<string, unknown>;
  restart?: Record<string, unknown>;
  policy?: Partial<RestartConfig>;
}

/** A service record as the engine lists it, with the given parts of its status replaced. */
function service({ state = "Running", health = {}, restart = {}, policy = {} }: Shape = {}): ServiceInstance {
  const base = binaryService("web");
  return instanceOf(
    { ...base, restart: { ...base.restart, ...policy } },
    { ...runningStatus(41, 8080), state, health: { ...unknownHealth(), ...health }, restart: { ...noRestarts(), ...restart } } as never,
  );
}

/** A record with keys taken away, as a damaged or older answer may come. */
function without(record: ServiceInstance, drop: (r: Record<string, any>) => void): ServiceInstance {
  const copy = structuredClone(record) as Record<string, any>;
  drop(copy);
  return copy as ServiceInstance;
}

describe("health", () => {
  const green = (text: string): HealthReading => ({ condition: "healthy", text, tone: "green" });
  const red = (text: string, reason?: string): HealthReading => ({ condition: "unhealthy", text, tone: "red", ...(reason && { reason }) });
  const gray = (text: string): HealthReading => ({ condition: "unknown", text, tone: "gray" });
  const cases: { what: string; status: unknown; reason?: unknown; expected: HealthReading }[] = [
    { what: "the engine's healthy", status: "healthy", expected: green("Healthy") },
    { what: "the engine's unhealthy with its reason", status: "unhealthy", reason: "Request timed out", expected: red("Unhealthy: Request timed out", "Request timed out") },
    { what: "the engine's unhealthy without a reason", status: "unhealthy", expected: red("Unhealthy") },
    { what: "the engine's unhealthy with an empty reason", status: "unhealthy", reason: "", expected: red("Unhealthy") },
    { what: "the engine's unknown", status: "unknown", expected: gray("Unknown") },
    { what: "Healthy", status: "Healthy", expected: green("Healthy") },
    { what: "Unknown", status: "Unknown", expected: gray("Unknown") },
    { what: "{Unhealthy: timeout}", status: { Unhealthy: "timeout" }, expected: red("Unhealthy: timeout", "timeout") },
    { what: "{Unhealthy: ''}", status: { Unhealthy: "" }, expected: gray("Unknown") },
    { what: "another text, unchanged", status: "degraded", expected: gray("degraded") },
    { what: "a reason beside another text is not read", status: "degraded", reason: "slow", expected: gray("degraded") },
    { what: "an empty text", status: "", expected: gray("Unknown") },
    { what: "a number", status: 0, expected: gray("Unknown") },
    { what: "null", status: null, expected: gray("Unknown") },
    { what: "an object without Unhealthy", status: { Degraded: "slow" }, expected: gray("Unknown") },
  ];
  it.each(cases)("$what: $expected.text", ({ status, reason, expected }) => {
    expect(readHealthStatus(status, reason)).toEqual(expected);
  });

  it("a record without a status or without a health has no reading", () => {
    expect(readHealth(without(service(), (r) => delete r.status))).toBeUndefined();
    expect(readHealth(without(service(), (r) => delete r.status.health))).toBeUndefined();
    expect(readHealth(without(service(), (r) => (r.status.health = null)))).toBeUndefined();
  });
});

describe("next health check", () => {
  const cases: { what: string; health: Record<string, unknown>; expected: string | undefined }[] = [
    { what: "the engine's next_check", health: { next_check: inSeconds(30) }, expected: inSeconds(30) },
    { what: "next_healthcheck_at", health: { next_healthcheck_at: inSeconds(60) }, expected: inSeconds(60) },
    { what: "next_check first", health: { next_check: inSeconds(30), next_healthcheck_at: inSeconds(60) }, expected: inSeconds(30) },
    { what: "null", health: { next_check: null }, expected: undefined },
    { what: "empty", health: { next_check: "" }, expected: undefined },
  ];
  it.each(cases)("$what", ({ health, expected }) => {
    expect(nextHealthCheck(service({ health }))).toBe(expected);
  });
});

describe("differs only in health times", () => {
  const checked = { status: "healthy", last_check: inSeconds(-10), next_check: inSeconds(0) };
  const cases: { what: string; fresh: Shape; expected: boolean }[] = [
    { what: "both times moved", fresh: { health: { ...checked, last_check: inSeconds(0), next_check: inSeconds(10) } }, expected: true },
    { what: "an older form came", fresh: { health: { ...checked, next_healthcheck_at: inSeconds(20) } }, expected: false },
    { what: "nothing changed", fresh: { health: checked }, expected: true },
    { what: "a time went", fresh: { health: { ...checked, next_check: null } }, expected: false },
    { what: "the status changed with the times", fresh: { health: { ...checked, status: "unhealthy", next_check: inSeconds(10) } }, expected: false },
    { what: "a failure counted", fresh: { health: { ...checked, consecutive_failures: 1 } }, expected: false },
    { what: "the state changed", fresh: { state: "Stopping", health: checked }, expected: false },
  ];
  it.each(cases)("$what: $expected", ({ fresh, expected }) => {
    expect(differsOnlyInHealthTimes(service({ health: checked }), service(fresh))).toBe(expected);
  });

  it("moved older forms count as times when both records have them", () => {
    const older = { ...checked, next_healthcheck_at: inSeconds(5) };
    expect(differsOnlyInHealthTimes(service({ health: older }), service({ health: { ...older, next_healthcheck_at: inSeconds(15) } }))).toBe(true);
  });

  it("health that came or went is more than moved times", () => {
    const bare = without(service({ health: checked }), (r) => delete r.status.health);
    expect(differsOnlyInHealthTimes(bare, service({ health: checked }))).toBe(false);
    expect(differsOnlyInHealthTimes(service({ health: checked }), bare)).toBe(false);
  });
});

describe("pending restart", () => {
  const at = inSeconds(30);
  const unhealthy = { status: "unhealthy", status_reason: "connection refused" };
  const cases: { what: string; shape: Shape; expected: string | undefined }[] = [
    { what: "unhealthy, limited, 1 of 3", shape: { health: unhealthy, restart: { count: 1, next_eligible: at }, policy: { mode: "limited", attempts: 3 } }, expected: at },
    { what: "unhealthy, limited, 3 of 3", shape: { health: unhealthy, restart: { count: 3, next_eligible: at }, policy: { mode: "limited", attempts: 3 } }, expected: undefined },
    { what: "unhealthy without a reason", shape: { health: { status: "unhealthy" }, restart: { count: 1, next_eligible: at } }, expected: at },
    { what: "healthy again", shape: { health: { status: "healthy" }, restart: { count: 1, next_eligible: at } }, expected: undefined },
    { what: "unknown health", shape: { restart: { count: 1, next_eligible: at } }, expected: undefined },
    { what: "mode never", shape: { health: unhealthy, restart: { count: 0, next_eligible: at }, policy: { mode: "never" } }, expected: undefined },
    { what: "mode always, past the attempts", shape: { health: unhealthy, restart: { count: 9, next_eligible: at }, policy: { mode: "always", attempts: 3 } }, expected: at },
    { what: "Failed, count 0", shape: { state: "Failed", restart: { count: 0, next_eligible: at } }, expected: at },
    { what: "Failed, without a time", shape: { state: "Failed", restart: { count: 0, next_eligible: null } }, expected: undefined },
    { what: "Stopped", shape: { state: "Stopped", restart: { count: 0, next_eligible: at } }, expected: undefined },
    { what: "Failed, next_restart_at", shape: { state: "Failed", restart: { next_restart_at: at } }, expected: at },
    { what: "{Unhealthy: r}, next_restart_at", shape: { health: { status: { Unhealthy: "timeout" } }, restart: { next_restart_at: at } }, expected: at },
  ];
  it.each(cases)("$what", ({ shape, expected }) => {
    expect(pendingRestart(service(shape))).toBe(expected);
  });

  it("a record without a restart policy follows the engine's default (limited, 3)", () => {
    const failed = (count: number) =>
      without(service({ state: "Failed", restart: { count, next_eligible: at } }), (r) => delete r.restart);
    expect(pendingRestart(failed(2))).toBe(at);
    expect(pendingRestart(failed(3))).toBeUndefined();
  });

  it("a record without a status or a restart record has none", () => {
    expect(pendingRestart(without(service(), (r) => delete r.status))).toBeUndefined();
    expect(pendingRestart(without(service({ state: "Failed" }), (r) => delete r.status.restart))).toBeUndefined();
  });
});

// The engine writes lower-case health with `status_reason`, `next_check` and
// `next_eligible`; read only in the older forms, nothing showed healthy, the
// health filters matched nothing and no schedule showed.
describe("HealthValuesTheEngineWritesAreRead", () => {
  const engineRecords: ServiceInstance[] = [
    service({ health: { status: "healthy", next_check: inSeconds(20) } }),
    service({ health: { status: "unhealthy", status_reason: "Request timed out", next_check: inSeconds(5) }, restart: { count: 1, next_eligible: inSeconds(40) } }),
    service({ state: "Failed", restart: { count: 0, next_eligible: inSeconds(90) } }),
    { ...service(), status: stoppedStatus() },
  ];

  it("the list's healthy count, next check and pending restarts", () => {
    expect(readServiceList(engineRecords)).toEqual({
      healthy: 1,
      nextHealthCheck: inSeconds(5),
      nextRestart: inSeconds(40),
      pendingRestarts: 2,
    });
  });

  it("the health-check toasts", () => {
    const names = ["a", "b", "c", "d"];
    expect(engineRecords.map((record, i) => healthCheckNotice(names[i], record))).toEqual([
      { kind: "success", message: "Service 'a' is healthy" },
      { kind: "warning", message: "Service 'b' is unhealthy: Request timed out" },
      { kind: "info", message: "Service 'c' health status: Unknown" },
      { kind: "info", message: "Service 'd' health status: Unknown" },
    ]);
  });
});

describe("the list", () => {
  it.each([
    { what: "by instant, not as text", times: ["2025-03-10T12:00:01Z", "2025-03-10T12:00:00.500Z", "garbage"], earliest: "2025-03-10T12:00:00.500Z" },
    { what: "an unreadable first time loses to a readable one", times: ["garbage", "2025-03-10T12:00:01Z", "2025-03-10T12:00:00Z"], earliest: "2025-03-10T12:00:00Z" },
    { what: "of equal instants the first stays", times: ["2025-03-10T12:00:00.000Z", "2025-03-10T12:00:00Z"], earliest: "2025-03-10T12:00:00.000Z" },
    { what: "of unreadable times only, the first", times: ["garbage", "later garbage"], earliest: "garbage" },
  ])("takes the earliest next check: $what", ({ times, earliest }) => {
    const list = times.map((next_check) => service({ health: { next_check } }));
    expect(readServiceList(list).nextHealthCheck).toBe(earliest);
  });

  it("an empty list", () => {
    expect(readServiceList([])).toEqual({ healthy: 0, pendingRestarts: 0 });
  });
});

describe("health-check toast", () => {
  const cases: { what: string; record: ServiceInstance | undefined; expected: ReturnType<typeof healthCheckNotice> }[] = [
    { what: "Healthy", record: service({ health: { status: "Healthy" } }), expected: { kind: "success", message: "Service 'web' is healthy" } },
    { what: "{Unhealthy: timeout}", record: service({ health: { status: { Unhealthy: "timeout" } } }), expected: { kind: "warning", message: "Service 'web' is unhealthy: timeout" } },
    { what: "unhealthy without a reason", record: service({ health: { status: "unhealthy" } }), expected: { kind: "warning", message: "Service 'web' is unhealthy" } },
    { what: "another text", record: service({ health: { status: "degraded" } }), expected: { kind: "info", message: "Service 'web' health status: degraded" } },
    { what: "no health record", record: without(service(), (r) => delete r.status.health), expected: { kind: "success", message: "Health check completed for 'web'" } },
    { what: "no longer listed", record: undefined, expected: { kind: "success", message: "Health check completed for 'web'" } },
  ];
  it.each(cases)("$what", ({ record, expected }) => {
    expect(healthCheckNotice("web", record)).toEqual(expected);
  });
});
