// Engine records as the engine writes them, for the fake engine and tests.
import type {
  HealthInfo,
  Manifest,
  OrchestratorStatus,
  RestartInfo,
  Service,
  ServiceInstance,
  ServiceStatus,
} from "../../src/api/types";

export const kEpoch = "2025-01-01T00:00:00Z";

export function binaryService(name: string, extra: Partial<Service> = {}): Service {
  return {
    name,
    label: name,
    source: `https://downloads.test.invalid/${name}.tar.gz`,
    resources: {},
    health_check: { type: "tcp", delay: "5s", interval: "30s", timeout: "5s", retries: 3 },
    restart: { mode: "limited", attempts: 3, delay: "15s", max_delay: "5m" },
    shutdown_timeout: "10s",
    type: "binary",
    binary: name,
    env: {},
    args: [],
    ...extra,
  } as Service;
}

export function staticService(name: string, port: number, extra: Partial<Service> = {}): Service {
  return {
    name,
    label: name,
    source: `https://downloads.test.invalid/${name}.zip`,
    resources: {},
    health_check: { type: "tcp", delay: "5s", interval: "30s", timeout: "5s", retries: 3 },
    restart: { mode: "limited", attempts: 3, delay: "15s", max_delay: "5m" },
    shutdown_timeout: "10s",
    type: "static",
    port,
    root_path: "/",
    index_file: "index.html",
    spa_mode: false,
    runtime_config: {},
    ...extra,
  } as Service;
}

export function manifestOf(version: string, services: Service[]): Manifest {
  return { version, services: Object.fromEntries(services.map((s) => [s.name, s])) };
}

export function unknownHealth(): HealthInfo {
  return { status: "unknown", consecutive_failures: 0, last_check: null, next_check: null };
}

export function noRestarts(): RestartInfo {
  return { count: 0, last_restart: null, next_eligible: null, consecutive_failures: 0 };
}

export function stoppedStatus(): ServiceStatus {
  return {
    state: "Stopped",
    pid: null,
    port: null,
    started_at: null,
    stopped_at: null,
    error_message: null,
    health: unknownHealth(),
    restart: noRestarts(),
  };
}

export function runningStatus(pid: number, port: number | null, startedAt = kEpoch): ServiceStatus {
  return {
    ...stoppedStatus(),
    state: "Running",
    pid,
    port,
    started_at: startedAt,
    stdout_path: `/var/lib/brindle/services/${pid}/stdout.log`,
    stderr_path: `/var/lib/brindle/services/${pid}/stderr.log`,
  };
}

export function instanceOf(service: Service, status: ServiceStatus = stoppedStatus()): ServiceInstance {
  return { ...service, status };
}

export function orchestratorStatus(extra: Partial<OrchestratorStatus> = {}): OrchestratorStatus {
  return {
    status: "running",
    version: "0.1.0",
    started_at: kEpoch,
    host: { platform: "linux", arch: "amd64", lan_ip: "127.0.0.1" },
    reconciler: {
      status: "running",
      manifest_version: null,
      last_reconciliation_at: null,
      next_reconciliation_at: null,
      services_total: 0,
      services_running: 0,
      services_stopped: 0,
      services_failed: 0,
      services_starting: 0,
      services_downloading: 0,
      services_initializing: 0,
      services_not_supported: 0,
    },
    manifest_refresh_enabled: false,
    last_manifest_refresh_at: null,
    next_manifest_refresh_at: null,
    ...extra,
  };
}
