// The one state store of the interface: what it knows of the engine, the
// connection state, a pending flag and an error record per operation, and
// the store's timers. Pages read it and act only through its actions; only
// the store calls the engine API client. Engine records are kept as sent.
import { create } from "zustand";

import { apiClient, type ApiClient } from "../api/client";
import { kTolvdService, TolvdStatusClient, type TolvdStatus } from "../api/tolvdStatusClient";
import type {
  LogEntry,
  Manifest,
  OrchestratorStatus,
  ServiceInstance,
  ServiceOverrides,
} from "../api/types";

export type ConnectionState = "connecting" | "connected" | "waiting" | "error";

/** The outcome of an operation's last failed run. */
export interface ErrorInfo {
  message: string;
  status?: number;
  details?: string;
  endpoint?: string;
  /** Milliseconds since the Unix epoch. */
  timestamp: number;
}

/** A manifest history entry, read through its `sequence` and its `manifest`. */
export type ManifestHistoryEntry = Partial<Manifest> & { sequence?: number; manifest?: Manifest };

type Timer = ReturnType<typeof setTimeout>;

/** The state fields, in this order. */
export interface AppData {
  services: ServiceInstance[];
  orchestratorStatus: OrchestratorStatus | null;
  manifest: Manifest | null;
  resolvedManifest: Manifest | null;
  manifestVersions: ManifestHistoryEntry[];
  serviceOverrides: ServiceOverrides | null;
  tolvdStatus: TolvdStatus | null;
  tolvdStatusError: string | null;
  tolvdStatusLastFetch: number | null;
  connectionState: ConnectionState;
  retryCount: number;
  maxRetries: number;
  nextRetryIn: number;
  lastError: string | null;
  /** While status polls go unanswered: when the engine last answered one (ms since the epoch). */
  staleSince: number | null;
  isLoading: Record<string, boolean>;
  errors: Record<string, ErrorInfo | null>;
  _pollingInterval: ReturnType<typeof setInterval> | null;
  _retryTimeout: Timer | null;
  _isInitialized: boolean;
  _tolvdPollingInterval: ReturnType<typeof setInterval> | null;
}

export interface AppActions {
  initialize: () => Promise<void>;
  cleanup: () => void;
  resetConnectionState: () => void;
  retryConnection: () => Promise<void>;

  fetchServices: (showLoading?: boolean) => Promise<void>;
  fetchOrchestratorStatus: (showLoading?: boolean) => Promise<void>;
  fetchManifest: () => Promise<void>;
  fetchResolvedManifest: () => Promise<void>;
  fetchManifestVersions: () => Promise<void>;
  fetchServiceOverrides: () => Promise<void>;

  setManifestFromUrl: (url: string) => Promise<void>;
  setManifestFromFile: (path: string) => Promise<void>;
  setManifestFromJson: (manifestJson: string) => Promise<void>;
  refreshManifest: () => Promise<void>;
  applyManifestVersion: (sequence: number) => Promise<void>;
  updateServiceOverrides: (overrides: ServiceOverrides) => Promise<void>;
  clearServiceOverrides: () => Promise<void>;
  startService: (name: string) => Promise<void>;
  stopService: (name: string) => Promise<void>;
  restartService: (name: string) => Promise<void>;
  checkServiceHealth: (name: string) => Promise<void>;
  startOrchestrator: () => Promise<void>;
  stopOrchestrator: () => Promise<void>;
  restartOrchestrator: () => Promise<void>;
  resetDatabase: () => Promise<void>;
  resetCache: () => Promise<void>;
  resetData: () => Promise<void>;

  fetchServiceLogs: (name: string, lines?: number) => Promise<LogEntry[]>;

  fetchTolvdStatus: () => Promise<void>;
  startTolvdPolling: () => void;
  stopTolvdPolling: () => void;
}

export type AppState = AppData & AppActions;

export const kPollIntervalMs = 2000;
export const kMaxRetryDelaySeconds = 30;
export const kTolvdPollIntervalMs = 3000;
/** A status poll unanswered this long means an engine that hangs: the data is stale and the connection lost. */
export const kStaleAfterMs = 4000;

/** The store's console lines. */
export const storeMessages = {
  alreadyInitialized: "Store already initialized",
  initializing: "Initializing app store...",
  retryInitializationFailed: "Retry initialization failed:",
  fetchServicesFailed: "Failed to fetch services:",
  fetchOrchestratorFailed: "Failed to fetch orchestrator status:",
  fetchManifestFailed: "Failed to fetch manifest:",
  fetchResolvedManifestFailed: "Failed to fetch resolved manifest:",
  fetchManifestVersionsFailed: "Failed to fetch manifest versions:",
  fetchOverridesFailed: "Failed to fetch service overrides:",
  noOverrides: "No service overrides found (404) - this is expected",
  setManifestFromUrlFailed: "Failed to set manifest from URL:",
  setManifestFromFileFailed: "Failed to set manifest from file:",
  setManifestFromJsonFailed: "Failed to set manifest from JSON:",
  refreshManifestFailed: "Failed to refresh manifest:",
  applyManifestVersionFailed: "Failed to apply manifest version:",
  updateOverridesFailed: "Failed to update service overrides:",
  clearOverridesFailed: "Failed to clear service overrides:",
  startServiceFailed: (name: string) => `Failed to start service ${name}:`,
  stopServiceFailed: (name: string) => `Failed to stop service ${name}:`,
  restartServiceFailed: (name: string) => `Failed to restart service ${name}:`,
  checkHealthFailed: (name: string) => `Failed to check health for service ${name}:`,
  fetchLogsFailed: (name: string) => `Failed to fetch logs for ${name}:`,
  startOrchestratorFailed: "Failed to start orchestrator:",
  stopOrchestratorFailed: "Failed to stop orchestrator:",
  restartOrchestratorFailed: "Failed to restart orchestrator:",
  resetDatabaseFailed: "Failed to reset database:",
  resetCacheFailed: "Failed to reset cache:",
  resetDataFailed: "Failed to reset data:",
  fetchTolvdStatusFailed: "Failed to fetch tolvd status:",
  initialTolvdFetchFailed: "Initial tolvd status fetch failed:",
  tolvdPollingError: "Tolvd polling error:",
} as const;

/** The texts that `tolvdStatusError` can hold besides the status client's. */
export const tolvdStatusErrors = {
  notFound: "Tolvd service not found",
  notRunning: "Tolvd service not running",
  fetchFailed: "Failed to fetch status",
} as const;

export const kVersionNotFound = "Version not found";

/** Pending-flag and error-record keys of the service actions. */
export const serviceKey = (name: string) => `service-${name}`;
export const serviceHealthKey = (name: string) => `service-health-${name}`;

export function toErrorInfo(error: unknown): ErrorInfo {
  const timestamp = Date.now();
  if (typeof error === "object" && error !== null && "status" in error) {
    const e = error as { message?: string; status?: number; details?: string; endpoint?: string };
    return { message: e.message ?? "", status: e.status, details: e.details, endpoint: e.endpoint, timestamp };
  }
  if (error instanceof Error) return { message: error.message, timestamp };
  if (typeof error === "string") return { message: error, timestamp };
  return { message: "Unknown error", timestamp };
}

/** The silent poll's change test: held and new values compared by their JSON texts. */
export function sameJson(held: unknown, fresh: unknown): boolean {
  return JSON.stringify(held) === JSON.stringify(fresh);
}

function setOwn(target: Record<string, unknown>, key: string, value: unknown): void {
  // A parsed "__proto__" is an own key; a plain assignment would set the prototype instead.
  if (key === "__proto__") Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
  else target[key] = value;
}

/**
 * `fresh` with every part that reads the same as in `held` (the same keys in
 * the same order, the same values) replaced by the held part, and `held`
 * itself when all of it does. A poll's changed record then keeps its
 * unchanged parts, and the rest of what the poll parsed dies young rather
 * than being held until the next change.
 */
export function shareEqual<T>(held: T, fresh: T): T {
  if (Object.is(held, fresh)) return held;
  if (typeof held !== "object" || typeof fresh !== "object" || held === null || fresh === null) return fresh;
  if (Array.isArray(held) !== Array.isArray(fresh)) return fresh;
  if (Array.isArray(fresh)) {
    const before = held as unknown[];
    let out: unknown[] | undefined = before.length === fresh.length ? undefined : [];
    for (let i = 0; i < fresh.length; i++) {
      const kept = i < before.length ? shareEqual(before[i], fresh[i]) : fresh[i];
      if (out === undefined && kept !== before[i]) out = before.slice(0, i);
      out?.push(kept);
    }
    return (out ?? held) as T;
  }
  const before = held as Record<string, unknown>;
  const after = fresh as Record<string, unknown>;
  const keys = Object.keys(after);
  const heldKeys = Object.keys(before);
  let out: Record<string, unknown> | undefined = keys.length === heldKeys.length ? undefined : {};
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i];
    const kept = Object.hasOwn(before, key) ? shareEqual(before[key], after[key]) : after[key];
    if (out === undefined && (heldKeys[i] !== key || kept !== before[key])) {
      out = {};
      for (let j = 0; j < i; j++) setOwn(out, keys[j], before[keys[j]]);
    }
    if (out !== undefined) setOwn(out, key, kept);
  }
  return (out ?? held) as T;
}

/**
 * The new list with each record that equals the held one of its name kept as
 * the held object, and each changed one sharing its unchanged parts: the
 * cards of unchanged services are not redrawn. The held list itself when
 * nothing changed.
 */
export function keepUnchanged(held: ServiceInstance[], fresh: ServiceInstance[]): ServiceInstance[] {
  if (!Array.isArray(held) || !Array.isArray(fresh)) return fresh;
  const byName = new Map(held.map((record) => [record?.name, record]));
  let changed = held.length !== fresh.length;
  const kept = fresh.map((record, i) => {
    const before = byName.get(record?.name);
    const shared = before === undefined ? record : shareEqual(before, record);
    if (shared !== held[i]) changed = true;
    return shared;
  });
  return changed ? kept : held;
}

function isLostConnection(info: ErrorInfo): boolean {
  return info.status === 0 || info.message.includes("fetch") || info.message.includes("connection");
}

export const initialAppState: AppData = {
  services: [],
  orchestratorStatus: null,
  manifest: null,
  resolvedManifest: null,
  manifestVersions: [],
  serviceOverrides: null,
  tolvdStatus: null,
  tolvdStatusError: null,
  tolvdStatusLastFetch: null,
  connectionState: "connecting",
  retryCount: 0,
  maxRetries: 5,
  nextRetryIn: 0,
  lastError: null,
  staleSince: null,
  isLoading: {},
  errors: {},
  _pollingInterval: null,
  _retryTimeout: null,
  _isInitialized: false,
  _tolvdPollingInterval: null,
};

/** A fresh store; the interface has one, `useAppStore`. */
export function createAppStore(client: ApiClient = apiClient) {
  return create<AppState>()((set, get) => {
    // Each write of one key rebuilds its map from the contents at that moment,
    // so that concurrent actions keep each other's keys.
    const flag = (key: string, value: boolean) => ({ isLoading: { ...get().isLoading, [key]: value } });
    const record = (key: string, value: ErrorInfo | null) => ({ errors: { ...get().errors, [key]: value } });
    const done = (key: string) => ({ ...flag(key, false), ...record(key, null) });
    const failed = (key: string, info: ErrorInfo) => ({ ...flag(key, false), ...record(key, info) });

    // The run of initialize that still waits for its first fetches, and a
    // count of cleanups: a run that a cleanup overtook starts no polling.
    let pendingInitialize: Promise<void> | null = null;
    let cleanups = 0;

    // The send times of the status polls still unanswered, when the engine last gave any answer
    // (an error status too) and when it last answered the status. An engine that accepts requests
    // and never answers (stopped, hung) fails none of them for well over a minute: a poll left
    // unanswered too long while nothing else was answered either is a lost connection there and then.
    const unanswered = new Set<number>();
    let lastAnswerAt: number | null = null;
    let lastStatusAt: number | null = null;

    // The list requests in the order sent, and the latest whose answer was taken: an answer that a
    // later request's overtook (a poll sent before a manifest post, answered after its re-read)
    // would bring back the cards of services the engine no longer lists.
    let servicesSent = 0;
    let servicesTaken = 0;
    const heard = (info?: ErrorInfo) => {
      if (info === undefined || (info.status !== undefined && info.status !== 0 && info.status !== 408)) lastAnswerAt = Date.now();
    };

    const loseConnection = () => {
      const { retryCount, maxRetries, connectionState } = get();
      // The countdown under way already stands for this outage: the other polls that fail with it add no attempt.
      if (connectionState === "waiting" && retryCount < maxRetries) return;
      if (retryCount < maxRetries) void get().retryConnection();
      else set({ connectionState: "error" });
    };

    const pollStatus = async () => {
      const now = Date.now();
      for (const sent of unanswered) {
        if (now - sent < kStaleAfterMs || (lastAnswerAt !== null && lastAnswerAt >= sent)) continue;
        // The page says since when, once the engine had answered at all.
        if (get().staleSince === null && lastStatusAt !== null) set({ staleSince: lastStatusAt });
        loseConnection();
        break;
      }
      unanswered.add(now);
      try {
        await get().fetchOrchestratorStatus(false);
      } finally {
        unanswered.delete(now);
      }
    };

    const startPolling = () =>
      setInterval(() => {
        void pollStatus();
        void get().fetchServices(false);
      }, kPollIntervalMs);

    // A reading action whose answer is always written (the four that take no showLoading).
    async function read<T>(key: string, logText: string, call: () => Promise<T>, write: (answer: T) => Partial<AppState>) {
      set(flag(key, true));
      try {
        const answer = await call();
        set({ ...write(answer), ...done(key) });
      } catch (error) {
        console.error(logText, error);
        set(failed(key, toErrorInfo(error)));
      }
    }

    // A changing action: the call, its write, then each follow-up fetch in turn.
    async function change<T>(
      key: string,
      logText: string,
      call: () => Promise<T>,
      write: (answer: T) => Partial<AppState>,
      followUps: ReadonlyArray<() => Promise<void>>,
    ) {
      set(flag(key, true));
      let answer: T;
      try {
        answer = await call();
      } catch (error) {
        console.error(logText, error);
        set(failed(key, toErrorInfo(error)));
        throw error;
      }
      set({ ...write(answer), ...done(key) });
      for (const followUp of followUps) await followUp();
    }

    const nothing = () => ({});
    const refetchServices = [() => get().fetchServices()];
    const refetchEngine = [() => get().fetchOrchestratorStatus(), () => get().fetchServices()];
    const refetchAll = [
      () => get().fetchOrchestratorStatus(),
      () => get().fetchServices(),
      () => get().fetchManifest(),
      () => get().fetchServiceOverrides(),
    ];

    return {
      ...initialAppState,

      initialize: () => {
        if (get()._isInitialized || pendingInitialize) {
          console.warn(storeMessages.alreadyInitialized);
          return pendingInitialize ?? Promise.resolve();
        }
        console.log(storeMessages.initializing);
        const cleanupsBefore = cleanups;
        const run = (async () => {
          await Promise.all([
            get().fetchOrchestratorStatus(),
            get().fetchServices(),
            get().fetchManifest(),
            get().fetchServiceOverrides(),
          ]);
          if (cleanups !== cleanupsBefore) return;
          set({ _pollingInterval: startPolling(), _isInitialized: true });
        })().finally(() => {
          if (pendingInitialize === run) pendingInitialize = null;
        });
        pendingInitialize = run;
        return run;
      },

      cleanup: () => {
        const { _pollingInterval, _retryTimeout } = get();
        if (_pollingInterval !== null) clearInterval(_pollingInterval);
        if (_retryTimeout !== null) clearTimeout(_retryTimeout);
        cleanups++;
        pendingInitialize = null;
        set({
          _pollingInterval: null,
          _retryTimeout: null,
          _isInitialized: false,
          connectionState: "connecting",
          retryCount: 0,
          nextRetryIn: 0,
          lastError: null,
        });
      },

      resetConnectionState: () => {
        const { _retryTimeout } = get();
        if (_retryTimeout !== null) clearTimeout(_retryTimeout);
        set({ connectionState: "connecting", retryCount: 0, nextRetryIn: 0, lastError: null, _retryTimeout: null });
      },

      retryConnection: async () => {
        const { _retryTimeout, retryCount, maxRetries } = get();
        if (_retryTimeout !== null) clearTimeout(_retryTimeout);
        const n = retryCount + 1;
        if (n > maxRetries) {
          set({ connectionState: "error", retryCount: n, nextRetryIn: 0, _retryTimeout: null });
          return;
        }
        const delay = Math.min(2 ** (n - 1), kMaxRetryDelaySeconds);
        set({ connectionState: "waiting", retryCount: n, nextRetryIn: delay });
        const tick = () => {
          const left = get().nextRetryIn - 1;
          if (left > 0) {
            set({ nextRetryIn: left, _retryTimeout: setTimeout(tick, 1000) });
            return;
          }
          set({ nextRetryIn: 0, connectionState: "connecting" });
          get()
            .initialize()
            .catch((error: unknown) => console.error(storeMessages.retryInitializationFailed, error));
        };
        set({ _retryTimeout: setTimeout(tick, 1000) });
      },

      fetchServices: async (showLoading = true) => {
        if (showLoading) set(flag("services", true));
        const sent = ++servicesSent;
        try {
          const answer = await client.listServices();
          heard();
          if (sent < servicesTaken) {
            if (showLoading) set(done("services"));
            return;
          }
          servicesTaken = sent;
          const held = get().services;
          const services = keepUnchanged(held, answer.data);
          if (showLoading || services !== held) set({ services, ...done("services") });
        } catch (error) {
          console.error(storeMessages.fetchServicesFailed, error);
          const info = toErrorInfo(error);
          heard(info);
          set(failed("services", info));
        }
      },

      fetchOrchestratorStatus: async (showLoading = true) => {
        if (showLoading) set(flag("orchestrator", true));
        try {
          const answer = await client.getOrchestratorStatus();
          heard();
          lastStatusAt = lastAnswerAt;
          if (get().staleSince !== null) set({ staleSince: null });
          // Back after an outage, the next one gets its attempts afresh; an engine that resumes from a
          // stop answers the status it held, and that answer ends the outage all the same.
          const recovered = get().connectionState !== "connected" ? { connectionState: "connected" as const, lastError: null, retryCount: 0 } : undefined;
          if (showLoading || !sameJson(get().orchestratorStatus, answer)) {
            set({ orchestratorStatus: answer, ...done("orchestrator"), connectionState: "connected", lastError: null, ...recovered });
          } else if (recovered) set(recovered);
        } catch (error) {
          console.error(storeMessages.fetchOrchestratorFailed, error);
          const info = toErrorInfo(error);
          heard(info);
          set({ ...failed("orchestrator", info), lastError: info.message });
          if (isLostConnection(info)) loseConnection();
        }
      },

      fetchManifest: () =>
        read("manifest", storeMessages.fetchManifestFailed, () => client.getManifest(), (manifest) => ({ manifest })),

      fetchResolvedManifest: () =>
        read(
          "resolvedManifest",
          storeMessages.fetchResolvedManifestFailed,
          () => client.getResolvedManifest(),
          (resolvedManifest) => ({ resolvedManifest }),
        ),

      fetchManifestVersions: () =>
        read(
          "manifestVersions",
          storeMessages.fetchManifestVersionsFailed,
          () => client.listManifestVersions(),
          (answer) => ({ manifestVersions: answer.data as ManifestHistoryEntry[] }),
        ),

      fetchServiceOverrides: async () => {
        set(flag("serviceOverrides", true));
        try {
          const serviceOverrides = await client.getServiceOverrides();
          set({ serviceOverrides, ...done("serviceOverrides") });
        } catch (error) {
          const info = toErrorInfo(error);
          // The engine answers 404 while it holds no overrides.
          if (info.status === 404) {
            console.log(storeMessages.noOverrides);
            set({ serviceOverrides: null, ...done("serviceOverrides") });
            return;
          }
          console.error(storeMessages.fetchOverridesFailed, error);
          set(failed("serviceOverrides", info));
        }
      },

      setManifestFromUrl: (url) =>
        change(
          "manifestUpdate",
          storeMessages.setManifestFromUrlFailed,
          () => client.setManifestFromUrl(url),
          (manifest) => ({ manifest }),
          refetchServices,
        ),

      setManifestFromFile: (path) =>
        change(
          "manifestUpdate",
          storeMessages.setManifestFromFileFailed,
          () => client.setManifestFromFile(path),
          (manifest) => ({ manifest }),
          refetchServices,
        ),

      setManifestFromJson: (manifestJson) =>
        change(
          "manifestUpdate",
          storeMessages.setManifestFromJsonFailed,
          () => client.setManifest(manifestJson),
          (manifest) => ({ manifest }),
          refetchServices,
        ),

      refreshManifest: () =>
        change(
          "manifestRefresh",
          storeMessages.refreshManifestFailed,
          () => client.refreshManifest(),
          (manifest) => ({ manifest }),
          refetchServices,
        ),

      applyManifestVersion: async (sequence) => {
        try {
          const entry = get().manifestVersions.find((candidate) => candidate.sequence === sequence);
          if (!entry) throw new Error(kVersionNotFound);
          await get().setManifestFromJson(JSON.stringify(entry.manifest));
        } catch (error) {
          console.error(storeMessages.applyManifestVersionFailed, error);
          throw error;
        }
      },

      updateServiceOverrides: (overrides) =>
        change(
          "overridesUpdate",
          storeMessages.updateOverridesFailed,
          async () => {
            await client.setServiceOverrides(JSON.stringify(overrides));
            return client.getServiceOverrides();
          },
          (serviceOverrides) => ({ serviceOverrides }),
          [],
        ),

      clearServiceOverrides: () =>
        change(
          "overridesClear",
          storeMessages.clearOverridesFailed,
          () => client.clearServiceOverrides(),
          () => ({ serviceOverrides: null }),
          [],
        ),

      startService: (name) =>
        change(serviceKey(name), storeMessages.startServiceFailed(name), () => client.startService(name), nothing, refetchServices),

      stopService: (name) =>
        change(serviceKey(name), storeMessages.stopServiceFailed(name), () => client.stopService(name), nothing, refetchServices),

      restartService: (name) =>
        change(
          serviceKey(name),
          storeMessages.restartServiceFailed(name),
          () => client.restartService(name),
          nothing,
          refetchServices,
        ),

      checkServiceHealth: (name) =>
        change(
          serviceHealthKey(name),
          storeMessages.checkHealthFailed(name),
          () => client.checkServiceHealth(name),
          nothing,
          refetchServices,
        ),

      startOrchestrator: () =>
        change("orchestratorStart", storeMessages.startOrchestratorFailed, () => client.startOrchestrator(), nothing, refetchEngine),

      stopOrchestrator: () =>
        change("orchestratorStop", storeMessages.stopOrchestratorFailed, () => client.stopOrchestrator(), nothing, refetchEngine),

      restartOrchestrator: () =>
        change(
          "orchestratorRestart",
          storeMessages.restartOrchestratorFailed,
          () => client.restartOrchestrator(),
          nothing,
          refetchEngine,
        ),

      resetDatabase: () =>
        change("resetDatabase", storeMessages.resetDatabaseFailed, () => client.resetDatabase(), nothing, refetchAll),

      resetCache: () => change("resetCache", storeMessages.resetCacheFailed, () => client.resetCache(), nothing, refetchEngine),

      resetData: () => change("resetData", storeMessages.resetDataFailed, () => client.resetData(), nothing, refetchAll),

      fetchServiceLogs: async (name, lines = 100) => {
        set(flag("serviceLogs", true));
        try {
          const answer = await client.getServiceLogs(name, lines);
          return answer.data;
        } catch (error) {
          console.error(storeMessages.fetchLogsFailed(name), error);
          throw error;
        } finally {
          set(flag("serviceLogs", false));
        }
      },

      // Every outcome stamps the fetch; only a success replaces the answer, so
      // the last one stays on show through failures.
      fetchTolvdStatus: async () => {
        const tolvd = get().services.find((service) => service.name === kTolvdService);
        const port = tolvd?.status.port;
        if (!tolvd || tolvd.status.state !== "Running" || !port) {
          const error = tolvd ? tolvdStatusErrors.notRunning : tolvdStatusErrors.notFound;
          set({ tolvdStatusError: error, tolvdStatusLastFetch: Date.now() });
          return;
        }
        try {
          const tolvdStatus = await new TolvdStatusClient("localhost", port).getStatus();
          set({ tolvdStatus, tolvdStatusError: null, tolvdStatusLastFetch: Date.now() });
        } catch (error) {
          console.error(storeMessages.fetchTolvdStatusFailed, error);
          const message = error instanceof Error ? error.message : tolvdStatusErrors.fetchFailed;
          set({ tolvdStatusError: message, tolvdStatusLastFetch: Date.now() });
        }
      },

      // The ticks do not wait for each other: a slow body can overlap the next fetch.
      startTolvdPolling: () => {
        if (get()._tolvdPollingInterval !== null) get().stopTolvdPolling();
        get()
          .fetchTolvdStatus()
          .catch((error: unknown) => console.error(storeMessages.initialTolvdFetchFailed, error));
        const interval = setInterval(() => {
          get()
            .fetchTolvdStatus()
            .catch((error: unknown) => console.error(storeMessages.tolvdPollingError, error));
        }, kTolvdPollIntervalMs);
        set({ _tolvdPollingInterval: interval });
      },

      stopTolvdPolling: () => {
        const interval = get()._tolvdPollingInterval;
        if (interval === null) return;
        clearInterval(interval);
        set({ _tolvdPollingInterval: null });
      },
    };
  });
}

export const useAppStore = createAppStore();
