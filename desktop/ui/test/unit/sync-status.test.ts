// The sync card's reading of the sync service: its health, the uptime and
// time-ago texts, the status client's failures, the store's status slice
// with its 3 s polling, and the card's two facts.
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";

import { ApiClient } from "../../src/api/client";
import { TolvdStatusClient, tolvdStatusTexts, type TolvdStatus } from "../../src/api/tolvdStatusClient";
import type { ServiceState } from "../../src/api/types";
import { deriveSyncHealth, formatTimeAgo, formatUptime } from "../../src/components/sync/syncHealth";
import { syncFacts } from "../../src/components/sync/TolvdServiceCard";
import { syncCardTexts } from "../../src/components/sync/texts";
import { createAppStore, kTolvdPollIntervalMs, storeMessages, tolvdStatusErrors } from "../../src/store/appStore";
import { binaryService, createFetchStub, FakeEngine, instanceOf, runningStatus, stoppedStatus } from "../fake-engine";
import { FakeTolvd, kTolvdPort, tolvdStatusOf } from "../fake-sync";

const kNow = Date.parse("2025-03-10T12:00:00.000Z");

describe("deriveSyncHealth", () => {
  const connected = { state: "connected", lastError: null };
  const flows = (pendingLogs: number, queueSize: number, extra: { down?: object; up?: object } = {}): TolvdStatus => ({
    connection: connected,
    downstream: { status: "idle", mode: "live", pendingLogs, ...extra.down },
    upstream: { status: "idle", queueSize, ...extra.up },
  });
  const cases: { what: string; status: TolvdStatus | null; text: string; icon: string }[] = [
    { what: "no answer yet", status: null, text: "Unknown", icon: "question" },
    { what: "connected with a last error", status: { connection: { state: "connected", lastError: "reset" } }, text: "Disconnected", icon: "error" },
    { what: "connected without lastError", status: { connection: { state: "connected" } }, text: "Disconnected", icon: "error" },
    { what: "reconnecting", status: { connection: { state: "reconnecting", lastError: null } }, text: "Reconnecting", icon: "error" },
    { what: "an answer without connection", status: { downstream: {}, upstream: {} }, text: "Disconnected", icon: "error" },
    { what: "7 + 4 pending", status: flows(7, 4), text: "11 Pending", icon: "warning" },
    { what: "60 + 41 pending", status: flows(60, 41), text: "101 Pending", icon: "error" },
    { what: "exactly 10 pending", status: flows(6, 4), text: "Connected", icon: "check" },
    { what: "exactly 100 pending", status: flows(60, 40), text: "100 Pending", icon: "warning" },
    { what: "5 + 5, both synced", status: flows(5, 5, { down: { status: "synced" }, up: { status: "synced" } }), text: "Synced", icon: "check" },
    { what: "mode stale", status: flows(0, 0, { down: { mode: "stale" } }), text: "Initial Sync", icon: "warning" },
    { what: "mode stale and 101 pending", status: flows(101, 0, { down: { mode: "stale" } }), text: "101 Pending", icon: "error" },
    { what: "upstream syncing", status: flows(0, 0, { up: { status: "syncing" } }), text: "Syncing", icon: "warning" },
    { what: "null counts and no flows", status: { connection: connected, downstream: { pendingLogs: null as unknown as number } }, text: "Connected", icon: "check" },
  ];
  it.each(cases)("$what: $text / $icon", ({ status, text, icon }) => {
    expect(deriveSyncHealth(status)).toEqual({ displayText: text, icon });
  });
});

describe("formatUptime", () => {
  it.each<[unknown, string]>([
    [61_000, "1m 1s"],
    [3_600_000, "1h 0m"],
    [90_000_000, "1d 1h"],
    [999, "0s"],
    [0, "N/A"],
    [undefined, "N/A"],
    [null, "N/A"],
  ])("%s ms: %s", (ms, expected) => {
    expect(formatUptime(ms)).toBe(expected);
  });
});

describe("formatTimeAgo", () => {
  const ago = (s: number) => new Date(kNow - s * 1000).toISOString();
  it.each<[string, unknown, string]>([
    ["59 s", ago(59), "Just now"],
    ["60 s", ago(60), "1m ago"],
    ["3,599 s", ago(3_599), "59m ago"],
    ["3,600 s", ago(3_600), "1h ago"],
    ["86,400 s", ago(86_400), "1d ago"],
    ["epoch milliseconds of 2 h", kNow - 7_200_000, "2h ago"],
    ["a time ahead", ago(-600), "Just now"],
    ["null", null, "Never"],
    ["an empty text", "", "Never"],
    ["0", 0, "Never"],
    ["absent", undefined, "Never"],
    ["x", "x", "Invalid"],
  ])("%s: %s", (_, value, expected) => {
    expect(formatTimeAgo(value, kNow)).toBe(expected);
  });
});

describe("TolvdStatusClient", () => {
  let tolvd: FakeTolvd;

  beforeEach(() => {
    vi.useFakeTimers();
    tolvd = new FakeTolvd();
    vi.stubGlobal("fetch", createFetchStub(tolvd));
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const client = () => new TolvdStatusClient("localhost", kTolvdPort);

  it("sends one GET of /status with Accept: application/json and gives the body", async () => {
    expect(client().baseUrl).toBe("http://localhost:9000");
    expect(await client().getStatus()).toEqual(tolvd.status);
    expect(tolvd.requests).toHaveLength(1);
    expect(tolvd.requests[0]).toMatchObject({ method: "GET", url: "http://localhost:9000/status", body: null });
    expect(tolvd.requests[0].headers["accept"]).toBe("application/json");
  });

  // The JSON parser's wording differs between Node.js releases: a body that
  // is no JSON is asserted by the kind of failure, the rest by our texts.
  it.each<[string, Parameters<FakeTolvd["respond"]>[0], { message: unknown } | { name: string }]>([
    ["a 503", { status: 503, text: "down" }, { message: "HTTP 503: Service Unavailable" }],
    ["a 500 with its own phrase", { status: 500, statusText: "Broken", json: {} }, { message: "HTTP 500: Broken" }],
    ["a refused connection", { refuse: true }, { message: expect.stringContaining("Failed to fetch") }],
    ["a body that is no JSON", { text: "<html>" }, { name: "SyntaxError" }],
  ])("%s fails with its message", async (_, answer, failure) => {
    tolvd.respond(answer);
    await expect(client().getStatus()).rejects.toMatchObject(failure);
  });

  it("gives up on a head held over 3 s; one that comes at 2.9 s is read", async () => {
    tolvd.respond({ stallHead: true });
    const held = client().getStatus();
    const outcome = expect(held).rejects.toThrow(tolvdStatusTexts.timeout);
    await vi.advanceTimersByTimeAsync(3000);
    await outcome;

    tolvd.respond({ delayMs: 2_900, json: tolvd.status });
    const slow = client().getStatus();
    await vi.advanceTimersByTimeAsync(2_900);
    expect(await slow).toEqual(tolvd.status);
  });
});

describe("the store's status slice", () => {
  let engine: FakeEngine;
  let tolvd: FakeTolvd;
  let store: ReturnType<typeof createAppStore>;
  let consoleError: MockInstance;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(kNow);
    engine = new FakeEngine();
    tolvd = new FakeTolvd();
    const toEngine = createFetchStub(engine);
    const toTolvd = createFetchStub(tolvd);
    vi.stubGlobal("fetch", (input: RequestInfo | URL, init?: RequestInit) =>
      String(input).startsWith(`http://localhost:${kTolvdPort}/`) ? toTolvd(input, init) : toEngine(input, init),
    );
    store = createAppStore(new ApiClient());
    consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  });

  afterEach(() => {
    store.getState().stopTolvdPolling();
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const state = () => store.getState();
  const withTolvd = (status = runningStatus(4100, kTolvdPort)) =>
    store.setState({ services: [instanceOf(binaryService("web")), instanceOf(binaryService("tolvd"), status)] });

  it.each([
    ["no tolvd service", () => store.setState({ services: [instanceOf(binaryService("web"))] }), tolvdStatusErrors.notFound],
    ["tolvd running without a port", () => withTolvd(runningStatus(4100, null)), tolvdStatusErrors.notRunning],
    ["tolvd running on port 0", () => withTolvd(runningStatus(4100, 0)), tolvdStatusErrors.notRunning],
    ["tolvd stopped", () => withTolvd(stoppedStatus()), tolvdStatusErrors.notRunning],
  ])("%s: %s, no request", async (_, arrange, error) => {
    arrange();
    await state().fetchTolvdStatus();
    expect(state()).toMatchObject({ tolvdStatusError: error, tolvdStatusLastFetch: kNow, tolvdStatus: null });
    expect(tolvd.requests).toHaveLength(0);
  });

  it("polls at once and every 3 s; a failure keeps the last answer; stop ends it", async () => {
    withTolvd();
    state().startTolvdPolling();
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toMatchObject({ tolvdStatus: tolvd.status, tolvdStatusError: null });

    const good = tolvd.status;
    tolvd.respond({ status: 503 });
    await vi.advanceTimersByTimeAsync(kTolvdPollIntervalMs);
    expect(state()).toMatchObject({ tolvdStatus: good, tolvdStatusError: "HTTP 503: Service Unavailable" });
    expect(consoleError.mock.calls[0][0]).toBe(storeMessages.fetchTolvdStatusFailed);

    await vi.advanceTimersByTimeAsync(kTolvdPollIntervalMs);
    expect(state().tolvdStatusError).toBeNull();
    expect(tolvd.requests.map((r) => r.at - kNow)).toEqual([0, 3000, 6000]);

    // A second start replaces the interval rather than adding one.
    state().startTolvdPolling();
    state().stopTolvdPolling();
    state().stopTolvdPolling();
    expect(state()._tolvdPollingInterval).toBeNull();
    await vi.advanceTimersByTimeAsync(3 * kTolvdPollIntervalMs);
    expect(tolvd.requests).toHaveLength(4);
  });
});

describe("the card's facts", () => {
  const env = { SYNC_KEY: "qc-1", SYNC_ORGANIZATION: "o1", SYNC_INSTANCE_ID: "abc", SYNC_REMOTE_URI: "https://sync.test.invalid" };
  const facts = (extra: { env?: Record<string, string>; state?: ServiceState; status?: TolvdStatus | null; error?: string | null }) => {
    const status = extra.status === undefined ? tolvdStatusOf() : extra.status;
    return syncFacts({
      env: extra.env ?? env,
      health: deriveSyncHealth(status),
      state: extra.state ?? "Running",
      tolvdStatus: status,
      tolvdStatusError: extra.error ?? null,
    });
  };

  it("the configuration fact lists the non-empty values, and has no box without any", () => {
    const [config] = facts({});
    expect(config).toMatchObject({ label: "Config", value: "✓ Configured" });
    expect(config.tooltip).toEqual({
      title: "Sync Configuration",
      items: [
        { label: "Organization", value: "o1" },
        { label: "Instance ID", value: "abc" },
        { label: "Sync Server", value: "https://sync.test.invalid" },
      ],
    });
    expect(facts({ env: { SYNC_KEY: "", SYNC_ORGANIZATION: "" } })[0].tooltip).toBeUndefined();
  });

  it("the sync fact: details, the error over them, ' (Last)' once stopped, nothing before an answer", () => {
    const [, running] = facts({});
    expect(running.value).toBe("Synced");
    expect(running.tooltip?.title).toBe(syncCardTexts.detailsTitle);
    expect(running.tooltip?.items).toEqual([
      { label: "Connection", value: "connected" },
      { label: "Uptime", value: "1m 1s" },
      { label: "Reconnects", value: "0" },
      { label: "Mode", value: "live" },
      { label: "Last Sync", value: "Never" },
      { label: "Downloads Pending", value: "0" },
      { label: "Uploads Pending", value: "0" },
      { label: "Last Push", value: "Never" },
      { label: "Pull Worker", value: "idle" },
      { label: "Push Worker", value: "idle" },
    ]);
    expect(facts({ status: {} })[1].tooltip?.items.map((i) => i.value)).toEqual(
      ["unknown", "N/A", "0", "unknown", "Never", "0", "0", "Never", "inactive", "inactive"],
    );
    expect(facts({ error: "HTTP 503: Service Unavailable" })[1]).toMatchObject({
      value: "Synced",
      tooltip: { title: "Sync Status Error", items: [{ label: "Error", value: "HTTP 503: Service Unavailable" }] },
    });
    expect(facts({ state: "Stopped" })[1].value).toBe("Synced (Last)");
    const none = facts({ state: "Stopped", status: null })[1];
    expect(none).toMatchObject({ value: "Unknown" });
    expect(none.tooltip).toBeUndefined();
  });
});
