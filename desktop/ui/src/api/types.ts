// The engine's records as its HTTP API writes them. Keys marked optional are
// left out by the engine when absent; `| null` keys are always written.
// Date-times are RFC 3339 UTC texts ending in "Z".

export type ServiceType = "binary" | "static";

export interface RestartConfig {
  mode: "never" | "limited" | "always";
  attempts: number;
  delay: string;
  max_delay: string;
}

/** Keys that every service has, whatever its type. */
export interface ServiceCommon {
  name: string;
  label: string;
  description?: string;
  source: string;
  resources: Record<string, unknown>;
  health_check: Record<string, unknown>;
  restart: RestartConfig;
  shutdown_timeout: string;
  variants?: Record<string, Record<string, unknown>>;
}

/** The type-specific keys, flattened into the service and tagged by `type`. */
export type ServiceConfig =
  | {
      type: "binary";
      port?: number;
      binary?: string;
      env: Record<string, string>;
      args: string[];
    }
  | {
      type: "static";
      port: number;
      root_path: string;
      index_file: string;
      spa_mode: boolean;
      runtime_config: Record<string, string>;
    };

export type Service = ServiceCommon & ServiceConfig;

export interface Manifest {
  version: string;
  services: Record<string, Service>;
  /** The file path or URL the manifest was loaded from. */
  source?: string;
  /** Present on every manifest the engine has stored. */
  applied_at?: string;
}

export interface ServiceOverride {
  env?: Record<string, string>;
  env_merge_strategy?: "merge" | "replace";
  args?: string[];
  args_merge_strategy?: "merge" | "replace";
}

/** Service name to its override, as the engine stores them. */
export type ServiceOverrides = Record<string, ServiceOverride>;

export type ServiceState = "Stopped" | "Downloading" | "Starting" | "Running" | "Stopping" | "Failed";

export interface HealthInfo {
  status: "unknown" | "healthy" | "unhealthy";
  /** Only beside "unhealthy": why the probe failed. */
  status_reason?: string;
  consecutive_failures: number;
  last_check: string | null;
  next_check: string | null;
}

export interface RestartInfo {
  count: number;
  last_restart: string | null;
  /** Before it no restart is made. */
  next_eligible: string | null;
  consecutive_failures: number;
}

export interface ServiceStatus {
  state: ServiceState;
  pid: number | null;
  /** The port of the running instance. */
  port: number | null;
  started_at: string | null;
  stopped_at: string | null;
  error_message: string | null;
  health: HealthInfo;
  restart: RestartInfo;
  stdout_path?: string;
  stderr_path?: string;
}

/** One element of the service list: the service's keys beside its status. */
export type ServiceInstance = Service & { status: ServiceStatus };

export interface LogEntry {
  /** When the engine read the log files, not when the line was written. */
  timestamp: string;
  level: "info" | "error";
  message: string;
  source: "stdout" | "stderr" | "system";
}

export interface ReconcilerStatus {
  status: "running" | "stopped";
  manifest_version: string | null;
  last_reconciliation_at: string | null;
  next_reconciliation_at: string | null;
  services_total: number;
  services_running: number;
  services_stopped: number;
  services_failed: number;
  services_starting: number;
  services_downloading: number;
  services_initializing: number;
  services_not_supported: number;
}

export interface HostInfo {
  platform: string;
  arch: string;
  /** "127.0.0.1" when the engine found no LAN address. */
  lan_ip: string;
}

export interface OrchestratorStatus {
  status: "running" | "stopped";
  version: string;
  started_at: string;
  host: HostInfo;
  reconciler: ReconcilerStatus;
  manifest_refresh_enabled: boolean;
  last_manifest_refresh_at: string | null;
  next_manifest_refresh_at: string | null;
}

/** The engine's list answer. */
export interface PaginatedResponse<T> {
  data: T[];
  /** The number of items before any paging. */
  total: number;
}
