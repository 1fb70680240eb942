import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";

import { ApiClient, ApiError } from "../../src/api/client";
import {
  createAppStore,
  initialAppState,
  kPollIntervalMs,
  kStaleAfterMs,
  serviceHealthKey,
  serviceKey,
  shareEqual,
  storeMessages,
  toErrorInfo,
  type AppState,
  type ManifestHistoryEntry,
} from "../../src/store/appStore";
import {
  binaryService,
  createFetchStub,
  FakeEngine,
  instanceOf,
  manifestOf,
  orchestratorStatus,
  runningStatus,
  type Scripted,
} from "../fake-engine";

const kStatusPath = "/api/orchestrator/status";
const kServicesPath = "/api/services";
/** How long the client takes to give up on a refused status request: 9 pauses. */
const kStatusGivesUpMs = 9 * 500;

type Store = ReturnType<typeof createAppStore>;

let engine: FakeEngine;
let store: Store;
let consoleLog: MockInstance;
let consoleWarn: MockInstance;
let consoleError: MockInstance;

beforeEach(() => {
  vi.useFakeTimers();
  engine = new FakeEngine();
  engine.storeManifest(manifestOf("1", [binaryService("a"), binaryService("x"), binaryService("health-x")]));
  vi.stubGlobal("fetch", createFetchStub(engine));
  store = createAppStore(new ApiClient());
  consoleLog = vi.spyOn(console, "log").mockImplementation(() => {});
  consoleWarn = vi.spyOn(console, "warn").mockImplementation(() => {});
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  store.getState().cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const state = () => store.getState();

/** Runs fake time forward in small steps until the condition holds. */
async function advanceUntil(condition: () => boolean, limitMs: number): Promise<void> {
  for (let spent = 0; !condition(); spent += 100) {
    if (spent >= limitMs) throw new Error(`not reached within ${limitMs} ms`);
    await vi.advanceTimersByTimeAsync(100);
  }
}

function loggedTexts(spy: MockInstance): unknown[] {
  return spy.mock.calls.map((call) => call[0]);
}

describe("state", () => {
  it("starts with the fields in order and their initial values", () => {
    const data = Object.fromEntries(Object.entries(state()).filter(([, v]) => typeof v !== "function"));
    expect(Object.keys(data)).toEqual([
      "services",
      "orchestratorStatus",
      "manifest",
      "resolvedManifest",
      "manifestVersions",
      "serviceOverrides",
      "tolvdStatus",
      "tolvdStatusError",
      "tolvdStatusLastFetch",
      "connectionState",
      "retryCount",
      "maxRetries",
      "nextRetryIn",
      "lastError",
      "staleSince",
      "isLoading",
      "errors",
      "_pollingInterval",
      "_retryTimeout",
      "_isInitialized",
      "_tolvdPollingInterval",
    ]);
    expect(data).toEqual({
      ...initialAppState,
      services: [],
      manifestVersions: [],
      connectionState: "connecting",
      retryCount: 0,
      maxRetries: 5,
      nextRetryIn: 0,
      isLoading: {},
      errors: {},
      _isInitialized: false,
    });
  });

  it.each<[string, unknown, object]>([
    ["an ApiError", new ApiError(404, "Resource not found", "d", "/api/manifest"), { message: "Resource not found", status: 404, details: "d", endpoint: "/api/manifest" }],
    ["an object with a status", { status: 0, message: "Network error" }, { message: "Network error", status: 0 }],
    ["an error", new Error("Version not found"), { message: "Version not found" }],
    ["a text", "boom", { message: "boom" }],
    ["anything else", 42, { message: "Unknown error" }],
    ["null", null, { message: "Unknown error" }],
  ])("toErrorInfo of %s", (_, thrown, expected) => {
    const info = toErrorInfo(thrown);
    expect(info).toMatchObject(expected);
    expect(info.timestamp).toBe(Date.now());
    if (!("status" in expected)) expect(info).not.toHaveProperty("status");
  });
});

describe("lifecycle", () => {
  it("initialize fetches status, services, manifest and overrides, then polls status and services every 2 s", async () => {
    await state().initialize();
    expect(engine.requests.map((r) => r.path).sort()).toEqual(
      [kStatusPath, kServicesPath, "/api/manifest", "/api/services/overrides"].sort(),
    );
    expect(state()).toMatchObject({ connectionState: "connected", _isInitialized: true, manifest: engine.manifest });
    expect(state().services).toEqual(engine.instances);
    expect(loggedTexts(consoleLog)).toEqual([storeMessages.initializing, storeMessages.noOverrides]);
    engine.requests.length = 0;
    await vi.advanceTimersByTimeAsync(3 * kPollIntervalMs);
    expect(engine.requests.map((r) => r.path)).toEqual([kStatusPath, kServicesPath, kStatusPath, kServicesPath, kStatusPath, kServicesPath]);
  });

  it("a second initialize after the first only warns", async () => {
    await state().initialize();
    await state().initialize();
    expect(loggedTexts(consoleWarn)).toEqual([storeMessages.alreadyInitialized]);
    engine.requests.length = 0;
    await vi.advanceTimersByTimeAsync(kPollIntervalMs);
    expect(engine.requestsTo("GET", kStatusPath)).toHaveLength(1);
  });

  it("SecondInitializeWhileFirstFetchesHangStartsNoSecondTimer", async () => {
    const setIntervalSpy = vi.spyOn(globalThis, "setInterval");
    engine.respond("GET", kStatusPath, { delayMs: 3000, json: engine.status() });
    const first = state().initialize();
    const second = state().initialize();
    expect(second).toBe(first);
    expect(loggedTexts(consoleWarn)).toEqual([storeMessages.alreadyInitialized]);
    await vi.advanceTimersByTimeAsync(3000);
    await first;
    expect(setIntervalSpy).toHaveBeenCalledTimes(1);
    engine.requests.length = 0;
    await vi.advanceTimersByTimeAsync(2 * kPollIntervalMs);
    expect(engine.requestsTo("GET", kStatusPath)).toHaveLength(2);
  });

  it("CleanupWhileInitializeWaitsStartsNoPolling", async () => {
    engine.respond("GET", kStatusPath, { delayMs: 3000, json: engine.status() });
    const run = state().initialize();
    state().cleanup();
    await vi.advanceTimersByTimeAsync(3000);
    await run;
    expect(state()).toMatchObject({ _isInitialized: false, _pollingInterval: null });
    engine.requests.length = 0;
    await vi.advanceTimersByTimeAsync(3 * kPollIntervalMs);
    expect(engine.requests).toHaveLength(0);
    // A later initialize runs in full.
    await state().initialize();
    expect(state()._isInitialized).toBe(true);
  });

  it("cleanup stops the timers and resets the connection, keeping the data", async () => {
    await state().initialize();
    store.setState({ retryCount: 3, nextRetryIn: 4, lastError: "Network error", connectionState: "waiting" });
    state().cleanup();
    expect(state()).toMatchObject({
      _pollingInterval: null,
      _retryTimeout: null,
      _isInitialized: false,
      connectionState: "connecting",
      retryCount: 0,
      nextRetryIn: 0,
      lastError: null,
      manifest: engine.manifest,
    });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("connection", () => {
  it("the first status fetch refused: waiting, then one second later connecting and the warning", async () => {
    engine.respondAlways("GET", kStatusPath, { refuse: true });
    const run = state().initialize();
    await vi.advanceTimersByTimeAsync(kStatusGivesUpMs);
    expect(state()).toMatchObject({ connectionState: "waiting", retryCount: 1, nextRetryIn: 1, lastError: "Network error" });
    await run;
    expect(consoleWarn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(state()).toMatchObject({ connectionState: "connecting", nextRetryIn: 0 });
    expect(loggedTexts(consoleWarn)).toEqual([storeMessages.alreadyInitialized]);
  });

  it("a lasting outage counts down 1, 2, 4, 8 and 16 s, then errors; the pending countdown ends in connecting", async () => {
    await state().initialize();
    const countdowns: number[] = [];
    store.subscribe((now, before) => {
      if (now.retryCount !== before.retryCount) countdowns.push(now.nextRetryIn);
    });
    engine.respondAlways("GET", kStatusPath, { refuse: true });
    await advanceUntil(() => state().connectionState === "error", 60_000);
    expect(countdowns).toEqual([1, 2, 4, 8, 16]);
    expect(state().retryCount).toBe(5);
    expect(state().nextRetryIn).toBeGreaterThan(0);
    // From here on the status requests hang into the time limit, no lost connection.
    engine.respondAlways("GET", kStatusPath, { stallHead: true });
    await advanceUntil(() => state().nextRetryIn === 0, 20_000);
    expect(state().connectionState).toBe("connecting");
    expect(state().retryCount).toBe(5);
  });

  it.each<[string, Scripted, string]>([
    ["a time-out", { stallHead: true }, "Request timeout"],
    ["a server error", { status: 500, json: { error: "x" } }, "Server error"],
  ])("%s of the status fetch records the error and leaves the connection state", async (_, answer, message) => {
    await state().fetchOrchestratorStatus();
    expect(state().connectionState).toBe("connected");
    engine.respondAlways("GET", kStatusPath, answer);
    const fetched = state().fetchOrchestratorStatus();
    await vi.advanceTimersByTimeAsync(10 * 10_000 + kStatusGivesUpMs);
    await fetched;
    expect(state()).toMatchObject({ connectionState: "connected", lastError: message, retryCount: 0 });
    expect(state().errors.orchestrator).toMatchObject({ message });
    expect(loggedTexts(consoleError)).toEqual([storeMessages.fetchOrchestratorFailed]);
  });

  // A client whose status call fails with the given error, for the classification alone.
  function failingStatus(error: unknown): ApiClient {
    const client = new ApiClient();
    client.getOrchestratorStatus = () => Promise.reject(error);
    return client;
  }

  it.each<[string, unknown, boolean]>([
    ["status 0", new ApiError(0, "Network error", undefined, kStatusPath), true],
    ["a message with fetch", new Error("Failed to fetch"), true],
    ["a message with connection", new Error("connection reset"), true],
    ["Connection, capitalised", new Error("Connection reset"), false],
    ["status 408", new ApiError(408, "Request timeout", undefined, kStatusPath), false],
    ["status 500", new ApiError(500, "Server error", undefined, kStatusPath), false],
  ])("a status failure with %s counts as a lost connection: %s", async (_, error, lost) => {
    store = createAppStore(failingStatus(error));
    await state().fetchOrchestratorStatus();
    expect(state().connectionState).toBe(lost ? "waiting" : "connecting");
    expect(state().retryCount).toBe(lost ? 1 : 0);
  });

  interface Transition {
    name: string;
    from: Partial<AppState>;
    event: (s: Store) => Promise<void> | void;
    to: Partial<AppState>;
  }
  const lostConnection = (s: Store) => s.getState().fetchOrchestratorStatus(false);
  const kTransitions: Transition[] = [
    {
      name: "RecoveryGivesTheNextOutageItsAttempts: a status fetch that writes",
      from: { connectionState: "error", lastError: "Network error", retryCount: 5 },
      event: (s) => s.getState().fetchOrchestratorStatus(),
      to: { connectionState: "connected", lastError: null, retryCount: 0 },
    },
    {
      name: "a lost connection below the limit",
      from: { connectionState: "connected", retryCount: 2 },
      event: lostConnection,
      to: { connectionState: "waiting", retryCount: 3, nextRetryIn: 4 },
    },
    {
      name: "a lost connection at the limit",
      from: { connectionState: "waiting", retryCount: 5, nextRetryIn: 7 },
      event: lostConnection,
      to: { connectionState: "error", retryCount: 5, nextRetryIn: 7 },
    },
    {
      name: "retryConnection at the limit",
      from: { connectionState: "waiting", retryCount: 5, nextRetryIn: 7 },
      event: (s) => s.getState().retryConnection(),
      to: { connectionState: "error", retryCount: 6, nextRetryIn: 0, _retryTimeout: null },
    },
    {
      name: "cleanup",
      from: { connectionState: "error", retryCount: 5, nextRetryIn: 3, lastError: "Network error" },
      event: (s) => s.getState().cleanup(),
      to: { connectionState: "connecting", retryCount: 0, nextRetryIn: 0, lastError: null },
    },
    {
      name: "resetConnectionState",
      from: { connectionState: "error", retryCount: 5, nextRetryIn: 3, lastError: "Network error" },
      event: (s) => s.getState().resetConnectionState(),
      to: { connectionState: "connecting", retryCount: 0, nextRetryIn: 0, lastError: null, _retryTimeout: null },
    },
  ];

  it.each(kTransitions)("$name", async ({ from, event, to }) => {
    if (event === lostConnection) engine.respondAlways("GET", kStatusPath, { refuse: true });
    store.setState(from);
    const done = event(store);
    await vi.advanceTimersByTimeAsync(kStatusGivesUpMs);
    await done;
    expect(state()).toMatchObject(to);
  });

  it("HungEngineIsALostConnectionWithinSeconds: an unanswered poll marks the data stale since the last answer", async () => {
    await state().initialize();
    await vi.advanceTimersByTimeAsync(kPollIntervalMs);
    const lastAnswer = Date.now();
    // Stopped, the engine answers nothing at all.
    engine.respondAlways("GET", kStatusPath, { stallHead: true });
    engine.respondAlways("GET", kServicesPath, { stallHead: true });
    await advanceUntil(() => state().connectionState === "waiting", 3 * kStaleAfterMs);
    expect(Date.now() - lastAnswer).toBeLessThanOrEqual(kStaleAfterMs + kPollIntervalMs);
    expect(state()).toMatchObject({ retryCount: 1 });
    expect(state().staleSince).toBeGreaterThanOrEqual(lastAnswer - kPollIntervalMs);
    expect(state().staleSince).toBeLessThanOrEqual(lastAnswer);
    engine.respondAlways("GET", kStatusPath, { json: orchestratorStatus({ version: "0.1.1" }) });
    engine.respondAlways("GET", kServicesPath, { json: { data: [], total: 0 } });
    await advanceUntil(() => state().connectionState === "connected", 60_000);
    expect(state()).toMatchObject({ staleSince: null, retryCount: 0 });
  });

  it("SlowErrorsAreNoHungEngine: a status retried through errors while the engine answers stays a failure, not a lost connection", async () => {
    await state().initialize();
    engine.respondAlways("GET", kStatusPath, { status: 500, json: { error: "x" } });
    await vi.advanceTimersByTimeAsync(4 * kStaleAfterMs);
    expect(state()).toMatchObject({ connectionState: "connected", staleSince: null, retryCount: 0, lastError: "Server error" });
  });

  it("OutageCountsOneAttemptAtATime: each countdown runs out before the next attempt is counted", async () => {
    await state().initialize();
    const seen: string[] = [];
    store.subscribe((now, before) => {
      if (now.retryCount !== before.retryCount || now.connectionState !== before.connectionState) seen.push(`${now.connectionState}:${now.retryCount}`);
    });
    engine.respondAlways("GET", kStatusPath, { refuse: true });
    await advanceUntil(() => state().connectionState === "error", 120_000);
    const counted = seen.filter((entry) => entry.startsWith("waiting:")).map((entry) => Number(entry.split(":")[1]));
    expect(counted).toEqual([1, 2, 3, 4, 5]);
    for (let n = 1; n < 5; n++) expect(seen.indexOf(`connecting:${n}`)).toBeGreaterThan(seen.indexOf(`waiting:${n}`));
  });

  it("resetConnectionState cancels the pending countdown", async () => {
    await state().retryConnection();
    expect(state().connectionState).toBe("waiting");
    state().resetConnectionState();
    await vi.advanceTimersByTimeAsync(5000);
    expect(state()).toMatchObject({ connectionState: "connecting", retryCount: 0 });
    expect(engine.requests).toHaveLength(0);
  });
});

describe("silent polling", () => {
  it("an answer equal to the held one writes nothing, not even over a recorded failure", async () => {
    await state().initialize();
    store.setState({ lastError: "Network error", errors: { orchestrator: toErrorInfo("x") } });
    const listener = vi.fn();
    store.subscribe(listener);
    await vi.advanceTimersByTimeAsync(kPollIntervalMs);
    expect(engine.requestsTo("GET", kServicesPath)).toHaveLength(2);
    expect(listener).not.toHaveBeenCalled();
    expect(state()).toMatchObject({ connectionState: "connected", lastError: "Network error" });
  });

  it("ResumedEngineEndsTheOutage: an answer equal to the held one over waiting writes the connection alone", async () => {
    await state().initialize();
    const held = state().orchestratorStatus;
    store.setState({ connectionState: "waiting", retryCount: 2, lastError: "Network error" });
    await vi.advanceTimersByTimeAsync(kPollIntervalMs);
    expect(state()).toMatchObject({ connectionState: "connected", retryCount: 0, lastError: null });
    expect(state().orchestratorStatus).toBe(held);
  });

  it("a changed answer is written, a shown fetch always is", async () => {
    await state().initialize();
    const listener = vi.fn();
    store.subscribe(listener);
    const held = state().services;
    engine.instances[0].label = "Service A";
    await vi.advanceTimersByTimeAsync(kPollIntervalMs);
    expect(listener).toHaveBeenCalledTimes(1);
    expect(state().services).not.toBe(held);
    expect(state().services[0].label).toBe("Service A");
    listener.mockClear();
    await state().fetchOrchestratorStatus();
    expect(listener).toHaveBeenCalled();
    expect(state().connectionState).toBe("connected");
  });
});

describe("reading actions", () => {
  it("overrides answered 404 are none, with the expected line and no error record", async () => {
    store.setState({ serviceOverrides: { a: { env: { K: "v" } } } });
    await state().fetchServiceOverrides();
    expect(state().serviceOverrides).toBeNull();
    expect(state().errors.serviceOverrides).toBeNull();
    expect(state().isLoading.serviceOverrides).toBe(false);
    expect(loggedTexts(consoleLog)).toEqual([storeMessages.noOverrides]);
    expect(consoleError).not.toHaveBeenCalled();
  });

  it.each<[string, (s: AppState) => Promise<void>, string, string, keyof AppState]>([
    ["fetchServices", (s) => s.fetchServices(), kServicesPath, "services", "services"],
    ["fetchManifest", (s) => s.fetchManifest(), "/api/manifest", "manifest", "manifest"],
    ["fetchServiceOverrides", (s) => s.fetchServiceOverrides(), "/api/services/overrides", "serviceOverrides", "serviceOverrides"],
    ["fetchManifestVersions", (s) => s.fetchManifestVersions(), "/api/manifest/history", "manifestVersions", "manifestVersions"],
  ])("%s that fails keeps the held value, records the error and does not reject", async (_, action, path, key, field) => {
    await action(state());
    const held = state()[field];
    engine.respond("GET", path, { status: 500, json: { error: "x" } });
    await expect(action(state())).resolves.toBeUndefined();
    expect(state()[field]).toBe(held);
    expect(state().errors[key]).toMatchObject({ status: 500, message: "Server error", endpoint: path });
    expect(state().isLoading[key]).toBe(false);
    expect(consoleError).toHaveBeenCalledTimes(1);
  });

  it("the resolved manifest is a route the engine lacks: always a recorded 404", async () => {
    await state().fetchResolvedManifest();
    expect(state().resolvedManifest).toBeNull();
    expect(state().errors.resolvedManifest).toMatchObject({ status: 404, message: "Resource not found" });
    expect(loggedTexts(consoleError)).toEqual([storeMessages.fetchResolvedManifestFailed]);
  });

  it("fetchServiceLogs asks for 100 lines unless told, resolves with the entries and keeps no record", async () => {
    engine.instances[0].status = runningStatus(4242, null);
    engine.logs.a = { stdout: ["out 1", "out 2"], stderr: ["err 1"] };
    const entries = await state().fetchServiceLogs("a");
    expect(entries.map((e) => [e.level, e.message])).toEqual([["info", "out 1"], ["info", "out 2"], ["error", "err 1"]]);
    await state().fetchServiceLogs("a", 1);
    expect(engine.requests.map((r) => r.query)).toEqual(["?lines=100", "?lines=1"]);
    expect(state().isLoading.serviceLogs).toBe(false);
    expect(state().errors).toEqual({});
  });

  it("fetchServiceLogs that fails rejects, logs and clears its flag", async () => {
    await expect(state().fetchServiceLogs("x")).rejects.toMatchObject({ status: 500 });
    expect(loggedTexts(consoleError)).toEqual([storeMessages.fetchLogsFailed("x")]);
    expect(state().isLoading.serviceLogs).toBe(false);
    expect(state().errors).toEqual({});
  });
});

describe("changing actions", () => {
  it("a reset refused with 409 records it, rejects and fetches nothing more", async () => {
    const rejection = await state().resetDatabase().catch((error: unknown) => error);
    expect(rejection).toBeInstanceOf(ApiError);
    expect(state().errors.resetDatabase).toMatchObject({ status: 409, message: "Conflict" });
    expect(state().isLoading.resetDatabase).toBe(false);
    expect(engine.requests.map((r) => r.path)).toEqual(["/api/orchestrator/reset_database"]);
    expect(loggedTexts(consoleError)).toEqual([storeMessages.resetDatabaseFailed]);
  });

  it("a reset while stopped fetches status, services, manifest and overrides, one after the other", async () => {
    engine.running = false;
    await state().resetDatabase();
    expect(engine.requests.map((r) => r.path)).toEqual([
      "/api/orchestrator/reset_database",
      kStatusPath,
      kServicesPath,
      "/api/manifest",
      "/api/services/overrides",
    ]);
    expect(state().errors.resetDatabase).toBeNull();
    // The follow-ups record their own outcomes: no manifest is left.
    expect(state().errors.manifest).toMatchObject({ status: 404 });
  });

  it("updateServiceOverrides whose read-back fails rejects, records it and keeps the held overrides", async () => {
    const held = { a: { env: { K: "old" } } };
    store.setState({ serviceOverrides: held });
    engine.respond("GET", "/api/services/overrides", { status: 500, json: { error: "x" } });
    const wanted = { x: { env: { K: "new" }, env_merge_strategy: "merge" as const, args: [], args_merge_strategy: "merge" as const } };
    await expect(state().updateServiceOverrides(wanted)).rejects.toMatchObject({ status: 500 });
    expect(engine.overrides).toEqual(wanted);
    expect(state().serviceOverrides).toBe(held);
    expect(state().errors.overridesUpdate).toMatchObject({ status: 500, endpoint: "/api/services/overrides" });
    expect(loggedTexts(consoleError)).toEqual([storeMessages.updateOverridesFailed]);
  });

  it("updateServiceOverrides writes what the engine reads back", async () => {
    const wanted = { x: { env: { K: "v" }, env_merge_strategy: "merge" as const, args: [], args_merge_strategy: "merge" as const } };
    await state().updateServiceOverrides(wanted);
    expect(state().serviceOverrides).toEqual(wanted);
    expect(JSON.parse(engine.requestsTo("POST", "/api/services/overrides")[0].body ?? "")).toEqual(wanted);
  });

  it("applyManifestVersion of a sequence no entry has rejects, sends nothing and sets no flag", async () => {
    const entries: ManifestHistoryEntry[] = [{ sequence: 6, manifest: manifestOf("6", []) }];
    store.setState({ manifestVersions: entries });
    await expect(state().applyManifestVersion(7)).rejects.toThrow("Version not found");
    expect(engine.requests).toHaveLength(0);
    expect(state().isLoading).toEqual({});
    expect(loggedTexts(consoleError)).toEqual([storeMessages.applyManifestVersionFailed]);
  });

  it("applyManifestVersion of a held entry sets its manifest", async () => {
    const manifest = manifestOf("6", [binaryService("b")]);
    store.setState({ manifestVersions: [{ sequence: 6, manifest }] });
    await state().applyManifestVersion(6);
    expect(state().manifest).toEqual(manifest);
    expect(state().errors.manifestUpdate).toBeNull();
  });

  it("a manifest text that is no JSON rejects with the parser's error, records it and sends nothing", async () => {
    await expect(state().setManifestFromJson("{")).rejects.toBeInstanceOf(SyntaxError);
    expect(state().errors.manifestUpdate?.message).toMatch(/JSON/);
    expect(engine.requests).toHaveLength(0);
  });

  it("a service named health-x shares its pending flag with the health check of x", async () => {
    expect(serviceKey("health-x")).toBe(serviceHealthKey("x"));
    engine.instances.find((i) => i.name === "x")!.status = runningStatus(4242, null);
    engine.respond("POST", "/api/services/x/healthcheck", { delayMs: 1000, json: {} });
    const check = state().checkServiceHealth("x");
    expect(state().isLoading[serviceHealthKey("x")]).toBe(true);
    await state().startService("health-x");
    // The first run to finish clears the shared flag.
    expect(state().isLoading[serviceHealthKey("x")]).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    await check;
  });

  it("concurrent actions keep each other's flags", async () => {
    engine.respond("POST", "/api/services/a/start", { delayMs: 1000, status: 204 });
    const slow = state().startService("a");
    await state().stopService("x");
    expect(state().isLoading).toMatchObject({ [serviceKey("a")]: true, [serviceKey("x")]: false });
    await vi.advanceTimersByTimeAsync(1000);
    await slow;
    expect(state().isLoading[serviceKey("a")]).toBe(false);
  });

  it.each<[string, (s: AppState) => Promise<void>, string, string]>([
    ["startService", (s) => s.startService("a"), "service-a", "/api/services/a/start"],
    ["stopOrchestrator", (s) => s.stopOrchestrator(), "orchestratorStop", "/api/orchestrator/stop"],
    ["clearServiceOverrides", (s) => s.clearServiceOverrides(), "overridesClear", "/api/services/overrides"],
    ["refreshManifest", (s) => s.refreshManifest(), "manifestRefresh", "/api/manifest/refresh"],
  ])("%s that fails logs, records under its key and rejects with the same error", async (_, action, key, path) => {
    engine.respond(path === "/api/services/overrides" ? "DELETE" : "POST", path, { status: 500, json: { error: "x" } });
    const rejection = await action(state()).catch((error: unknown) => error);
    expect(rejection).toBeInstanceOf(ApiError);
    expect(state().errors[key]).toMatchObject({ status: 500, endpoint: path });
    expect(state().isLoading[key]).toBe(false);
    expect(consoleError.mock.calls).toEqual([[expect.any(String), rejection]]);
  });

  it("startOrchestrator refused while running, then after a stop started with its follow-ups", async () => {
    await expect(state().startOrchestrator()).rejects.toMatchObject({ status: 500 });
    expect(loggedTexts(consoleError)).toEqual([storeMessages.startOrchestratorFailed]);
    await state().stopOrchestrator();
    expect(state().orchestratorStatus?.status).toBe("stopped");
    engine.requests.length = 0;
    await state().startOrchestrator();
    expect(engine.requests.map((r) => r.path)).toEqual(["/api/orchestrator/start", kStatusPath, kServicesPath]);
    expect(state().orchestratorStatus?.status).toBe("running");
  });

  it("setManifestFromUrl writes the engine's answer and the new service list", async () => {
    const url = "https://downloads.test.invalid/brindle/manifests/quellmar.json";
    engine.sources[url] = manifestOf("2", [binaryService("tolvd")]);
    await state().setManifestFromUrl(url);
    expect(state().manifest).toMatchObject({ version: "2", source: url });
    expect(state().services.map((s) => s.name)).toEqual(["tolvd"]);
    expect(state().services[0]).toEqual(instanceOf(binaryService("tolvd")));
  });

  it("RemovedServiceCardGoesAtOnce: a poll sent before a manifest post and answered after its re-read writes nothing", async () => {
    await state().initialize();
    const before = { data: engine.instances.map((i) => structuredClone(i)), total: engine.instances.length };
    // The poll's answer, read before the post, arrives last.
    engine.respond("GET", kServicesPath, { json: before, delayMs: 1500 });
    await vi.advanceTimersByTimeAsync(kPollIntervalMs);
    expect(engine.requestsTo("GET", kServicesPath)).toHaveLength(2);
    await state().setManifestFromJson(JSON.stringify(manifestOf("2", [binaryService("a")])));
    expect(state().services.map((s) => s.name)).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(1500);
    expect(state().services.map((s) => s.name)).toEqual(["a"]);
    // A later poll is written as ever.
    engine.instances[0].label = "Service A";
    await vi.advanceTimersByTimeAsync(kPollIntervalMs);
    expect(state().services.map((s) => s.label)).toEqual(["Service A"]);
  });
});

describe("an idle poll", () => {
  it("PollRedrawsOnlyChangedCards: a poll where one record changed keeps every other record as it was held", async () => {
    await state().fetchServices();
    const [a, x, healthX] = state().services;
    engine.instances[1].status = runningStatus(77, null);
    await state().fetchServices(false);
    const [a2, x2, healthX2] = state().services;
    expect(a2).toBe(a);
    expect(healthX2).toBe(healthX);
    expect(x2).not.toBe(x);
    expect(x2.status.pid).toBe(77);
  });

  // What a poll holds on to: the held parts that read the same, the new ones where anything differs.
  const held = { a: { deep: [1, { n: 2 }] }, b: { s: "x" }, list: [{ k: 1 }, { k: 2 }], none: null };
  type Shape = Record<string, unknown>;
  it.each<[string, Shape, (kept: Shape) => void]>([
    ["all the same: the held value itself", structuredClone(held), (kept) => expect(kept).toBe(held)],
    [
      "one leaf changed: a new path to it, every other part held",
      { ...structuredClone(held), b: { s: "y" } },
      (kept) => {
        expect(kept).not.toBe(held);
        expect(kept.b).toEqual({ s: "y" });
        expect(kept.a).toBe(held.a);
        expect(kept.list).toBe(held.list);
      },
    ],
    [
      "the same keys in another order: the new order",
      { b: { s: "x" }, a: { deep: [1, { n: 2 }] }, list: [{ k: 1 }, { k: 2 }], none: null },
      (kept) => {
        expect(Object.keys(kept)).toEqual(["b", "a", "list", "none"]);
        expect(kept.a).toBe(held.a);
      },
    ],
    [
      "a key added and one gone",
      { a: { deep: [1, { n: 2 }] }, b: { s: "x" }, list: [{ k: 1 }, { k: 2 }], more: 1 },
      (kept) => {
        expect(Object.keys(kept)).toEqual(["a", "b", "list", "more"]);
        expect(kept.b).toBe(held.b);
      },
    ],
    [
      "a list grown by one: its first items held",
      { ...structuredClone(held), list: [{ k: 1 }, { k: 2 }, { k: 3 }] },
      (kept) => {
        const list = kept.list as unknown[];
        expect(list).toEqual([{ k: 1 }, { k: 2 }, { k: 3 }]);
        expect(list[0]).toBe(held.list[0]);
        expect(list[1]).toBe(held.list[1]);
      },
    ],
    [
      "a list item changed in the middle of a deep part",
      { ...structuredClone(held), a: { deep: [1, { n: 3 }] } },
      (kept) => {
        expect(kept.a).toEqual({ deep: [1, { n: 3 }] });
        expect(kept.b).toBe(held.b);
      },
    ],
    [
      "a part that changed its kind",
      { ...structuredClone(held), a: [1], b: null, none: { s: "x" } },
      (kept) => expect(kept).toEqual({ a: [1], b: null, list: held.list, none: { s: "x" } }),
    ],
    [
      'a parsed "__proto__" stays an own key',
      { ...JSON.parse('{"__proto__": {"polluted": true}}'), ...structuredClone(held) },
      (kept) => {
        expect(Object.getPrototypeOf(kept)).toBe(Object.prototype);
        expect(Object.hasOwn(kept, "__proto__")).toBe(true);
        expect(JSON.stringify(kept)).toBe(JSON.stringify({ ...JSON.parse('{"__proto__": {"polluted": true}}'), ...held }));
      },
    ],
  ])("a poll's record against the held one, %s", (_, fresh, check) => {
    check(shareEqual<Shape>(held, fresh));
  });
});
