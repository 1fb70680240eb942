import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiClient, ApiError, apiClient, apiConfig, kFallbackWarning, kRequestTimeoutMs } from "../../src/api/client";
import { createFetchStub, FakeEngine, type Scripted } from "../fake-engine";

const kStatusPath = "/api/orchestrator/status";

let engine: FakeEngine;

beforeEach(() => {
  vi.useFakeTimers();
  engine = new FakeEngine();
  vi.stubGlobal("fetch", createFetchStub(engine));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** The settled outcome of a call, as a value. */
async function outcome<T>(call: Promise<T>): Promise<{ value?: T; error?: unknown }> {
  try {
    return { value: await call };
  } catch (error) {
    return { error };
  }
}

function fields(error: unknown) {
  expect(error).toBeInstanceOf(ApiError);
  const e = error as ApiError;
  return { status: e.status, message: e.message, details: e.details, endpoint: e.endpoint };
}

function parserMessage(text: string): string {
  try {
    JSON.parse(text);
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error(`${text} is JSON`);
}

interface MethodCase {
  name: string;
  call: (c: ApiClient) => Promise<unknown>;
  method: string;
  /** Path and query as sent. */
  target: string;
  body: unknown;
}

// Every method of the client, with the one request it sends.
const kMethods: MethodCase[] = [
  { name: "getManifest", call: (c) => c.getManifest(), method: "GET", target: "/api/manifest", body: null },
  { name: "getResolvedManifest", call: (c) => c.getResolvedManifest(), method: "GET", target: "/api/manifest/resolved", body: null },
  { name: "listManifestVersions", call: (c) => c.listManifestVersions(), method: "GET", target: "/api/manifest/history", body: null },
  { name: "setManifest", call: (c) => c.setManifest('{"version":"1","services":{}}'), method: "POST", target: "/api/manifest", body: { version: "1", services: {} } },
  { name: "setManifestFromFile", call: (c) => c.setManifestFromFile("/srv/m.json"), method: "POST", target: "/api/manifest/file", body: { path: "/srv/m.json" } },
  { name: "setManifestFromUrl", call: (c) => c.setManifestFromUrl("https://m.test.invalid/m.json"), method: "POST", target: "/api/manifest/url", body: { url: "https://m.test.invalid/m.json" } },
  { name: "refreshManifest", call: (c) => c.refreshManifest(), method: "POST", target: "/api/manifest/refresh", body: null },
  { name: "getServiceOverrides", call: (c) => c.getServiceOverrides(), method: "GET", target: "/api/services/overrides", body: null },
  { name: "setServiceOverrides", call: (c) => c.setServiceOverrides('{"a":{"env":{"K":"v"}}}'), method: "POST", target: "/api/services/overrides", body: { a: { env: { K: "v" } } } },
  { name: "clearServiceOverrides", call: (c) => c.clearServiceOverrides(), method: "DELETE", target: "/api/services/overrides", body: null },
  { name: "listServices", call: (c) => c.listServices(), method: "GET", target: "/api/services", body: null },
  { name: "getService", call: (c) => c.getService("a b/c"), method: "GET", target: "/api/services/a%20b%2Fc", body: null },
  { name: "startService", call: (c) => c.startService("a b/c"), method: "POST", target: "/api/services/a%20b%2Fc/start", body: null },
  { name: "stopService", call: (c) => c.stopService("x"), method: "POST", target: "/api/services/x/stop", body: null },
  { name: "restartService", call: (c) => c.restartService("x"), method: "POST", target: "/api/services/x/restart", body: null },
  { name: "checkServiceHealth", call: (c) => c.checkServiceHealth("ü~*'()!"), method: "POST", target: "/api/services/%C3%BC~*'()!/healthcheck", body: null },
  { name: "getServiceLogs", call: (c) => c.getServiceLogs("x"), method: "GET", target: "/api/services/x/logs?lines=100", body: null },
  { name: "getServiceLogs 500", call: (c) => c.getServiceLogs("x", 500), method: "GET", target: "/api/services/x/logs?lines=500", body: null },
  { name: "getOrchestratorStatus", call: (c) => c.getOrchestratorStatus(), method: "GET", target: kStatusPath, body: null },
  { name: "startOrchestrator", call: (c) => c.startOrchestrator(), method: "POST", target: "/api/orchestrator/start", body: null },
  { name: "stopOrchestrator", call: (c) => c.stopOrchestrator(), method: "POST", target: "/api/orchestrator/stop", body: null },
  { name: "restartOrchestrator", call: (c) => c.restartOrchestrator(), method: "POST", target: "/api/orchestrator/restart", body: null },
  { name: "resetDatabase", call: (c) => c.resetDatabase(), method: "POST", target: "/api/orchestrator/reset_database", body: null },
  { name: "resetCache", call: (c) => c.resetCache(), method: "POST", target: "/api/orchestrator/reset_cache", body: null },
  { name: "resetData", call: (c) => c.resetData(), method: "POST", target: "/api/orchestrator/reset_data", body: null },
];

describe("requests", () => {
  it.each(kMethods)("$name sends one $method of $target with JSON headers", async ({ call, method, target, body }) => {
    await outcome(call(new ApiClient("http://127.0.0.1:7333/")));
    expect(engine.requests).toHaveLength(1);
    const [sent] = engine.requests;
    expect(sent.method).toBe(method);
    expect(sent.url).toBe(`http://127.0.0.1:7333${target}`);
    expect(sent.headers["content-type"]).toBe("application/json");
    expect(sent.headers["accept"]).toBe("application/json");
    expect(sent.body === null ? null : JSON.parse(sent.body)).toEqual(body);
  });

  // "localhost" went to whoever held [::1]:7333 first: another user's server got the window's traffic.
  it("the shared client asks the engine's literal address, never a name another server could answer for", async () => {
    expect(apiConfig.apiUrl).toBe("http://127.0.0.1:7333");
    expect(apiClient.baseUrl).toBe("http://127.0.0.1:7333");
    expect(new ApiClient().baseUrl).toBe("http://127.0.0.1:7333");
    await apiClient.listServices();
    expect(engine.requests[0].url).toBe("http://127.0.0.1:7333/api/services");
  });

  it.each(["not json", "{", ""])("text that is no JSON (%j) fails with the parser's error and sends nothing", async (text) => {
    const client = new ApiClient();
    for (const call of [(): Promise<unknown> => client.setManifest(text), () => client.setServiceOverrides(text)]) {
      const { error } = await outcome(call());
      expect(error).toBeInstanceOf(SyntaxError);
      expect((error as Error).message).toBe(parserMessage(text));
    }
    expect(engine.requests).toHaveLength(0);
  });

  it.each(["null", "false", "0", '""'])("a falsy value (%s) is sent as no body", async (text) => {
    await outcome(new ApiClient().setManifest(text));
    expect(engine.requests).toHaveLength(1);
    expect(engine.requests[0].method).toBe("POST");
    expect(engine.requests[0].body).toBeNull();
  });
});

describe("answers", () => {
  it("hands back the parsed answer, null for 204", async () => {
    const client = new ApiClient();
    engine.respond("GET", "/api/services", { json: { data: [], total: 0 } });
    expect(await client.listServices()).toEqual({ data: [], total: 0 });
    engine.respond("GET", "/api/manifest", { status: 204 });
    expect(await client.getManifest()).toBeNull();
    expect(await client.stopOrchestrator()).toBeUndefined();
  });

  it("a success answer whose body is no JSON is an unknown error with the parser's message", async () => {
    for (const body of ["", "nope"]) {
      engine.respond("GET", "/api/manifest", { status: 200, text: body });
      const { error } = await outcome(new ApiClient().getManifest());
      expect(fields(error)).toEqual({ status: 500, message: "Unknown error", details: parserMessage(body), endpoint: "/api/manifest" });
    }
  });

  const kErrorAnswers: Array<{ answer: Scripted; message: string; details: string | undefined }> = [
    { answer: { status: 409, json: { error: "x" } }, message: "Conflict", details: "x" },
    { answer: { status: 409, json: {} }, message: "Conflict", details: "Cannot perform this action due to a conflict" },
    { answer: { status: 418, json: { error: "x" } }, message: "x", details: undefined },
    { answer: { status: 418, json: { error: "x", details: "d" } }, message: "x", details: "d" },
    { answer: { status: 418, json: { message: "x" } }, message: "HTTP 418", details: undefined },
    { answer: { status: 418, json: { error: "" } }, message: "HTTP 418", details: undefined },
    { answer: { status: 404, json: { error: "e", details: "d" } }, message: "Resource not found", details: "d" },
    { answer: { status: 404 }, message: "Resource not found", details: "The requested resource was not found" },
    { answer: { status: 413, text: "too big" }, message: "HTTP 413", details: "too big" },
    { answer: { status: 413 }, message: "HTTP 413", details: undefined },
    { answer: { status: 422, text: "bad" }, message: "Validation error", details: "bad" },
    { answer: { status: 403, json: { error: "Origin not allowed" } }, message: "Forbidden", details: "Origin not allowed" },
    { answer: { status: 421, json: { error: "Misdirected request" } }, message: "Misdirected request", details: undefined },
    { answer: { status: 400, json: { error: "Malformed JSON syntax" } }, message: "Bad request", details: "Malformed JSON syntax" },
    { answer: { status: 401 }, message: "Unauthorized", details: "Authentication required" },
    { answer: { status: 500, json: { error: "Failed to get manifest: boom" } }, message: "Server error", details: "Failed to get manifest: boom" },
    { answer: { status: 500, text: "" }, message: "Server error", details: "Internal server error" },
    { answer: { status: 503, text: "later" }, message: "Service unavailable", details: "later" },
    { answer: { status: 408 }, message: "HTTP 408", details: undefined },
  ];

  it.each(kErrorAnswers)("$answer.status $answer.json$answer.text gives $message / $details", async ({ answer, message, details }) => {
    engine.respond("GET", "/api/services", answer);
    const { error } = await outcome(new ApiClient().listServices());
    expect(fields(error)).toEqual({ status: answer.status, message, details, endpoint: "/api/services" });
  });

  it("an error body that cannot be read gives the status line's reason as details", async () => {
    const broken = new Response(
      new ReadableStream({ start: (controller) => controller.error(new TypeError("terminated")) }),
      { status: 418, statusText: "I'm a teapot" },
    );
    vi.stubGlobal("fetch", () => Promise.resolve(broken));
    const { error } = await outcome(new ApiClient().listServices());
    expect(fields(error)).toEqual({ status: 418, message: "HTTP 418", details: "I'm a teapot", endpoint: "/api/services" });
  });

  it("the engine's own refusals map like any other answer", async () => {
    const client = new ApiClient();
    const cases: Array<[() => Promise<unknown>, number, string, string]> = [
      [() => client.getManifest(), 404, "Resource not found", "/api/manifest"],
      [() => client.resetDatabase(), 409, "Conflict", "/api/orchestrator/reset_database"],
      [() => client.getResolvedManifest(), 404, "Resource not found", "/api/manifest/resolved"],
      [() => client.setServiceOverrides("[1]"), 422, "Validation error", "/api/services/overrides"],
    ];
    for (const [call, status, message, endpoint] of cases) {
      const { error } = await outcome(call());
      expect(fields(error)).toMatchObject({ status, message, endpoint });
    }
  });
});

describe("time limit", () => {
  it.each<[string, Scripted]>([
    ["a head that never comes", { stallHead: true }],
    ["a body that stalls", { stallBody: true, json: { data: [], total: 0 } }],
    ["a head after 6 s, then a body that stalls", { delayMs: 6000, stallBody: true, json: { data: [], total: 0 } }],
  ])("%s fails at 10,000 ms with 408", async (_, answer) => {
    engine.respond("GET", "/api/services", answer);
    const settled = outcome(new ApiClient().listServices());
    let done = false;
    void settled.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(kRequestTimeoutMs - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const { error } = await settled;
    expect(fields(error)).toEqual({
      status: 408,
      message: "Request timeout",
      details: "The request took too long to complete",
      endpoint: "/api/services",
    });
  });

  it("an answer within the limit leaves no timer behind", async () => {
    engine.respond("GET", "/api/services", { delayMs: 9000, json: { data: [], total: 0 } });
    const call = new ApiClient().listServices();
    await vi.advanceTimersByTimeAsync(9000);
    expect(await call).toEqual({ data: [], total: 0 });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("transport failures", () => {
  const kNetworkError = { status: 0, message: "Network error", details: "Failed to connect to the Brindle service" };

  it.each<[string, unknown]>([
    ["Chromium", new TypeError("Failed to fetch")],
    ["WebKit", new TypeError("Load failed")],
    ["Firefox", new TypeError("NetworkError when attempting to fetch resource.")],
    ["another engine, worded without the word", new TypeError("network connection was lost")],
  ])("TransportFailureIsUnreachableInAnyEngineWording: %s", async (_, rejection) => {
    vi.stubGlobal("fetch", () => Promise.reject(rejection));
    const { error } = await outcome(new ApiClient().listServices());
    expect(fields(error)).toEqual({ ...kNetworkError, endpoint: "/api/services" });
  });

  it.each<[string, unknown, { status: number; message: string; details: string }]>([
    ["an error whose text names fetch", new Error("cannot fetch"), kNetworkError],
    ["any other error", new Error("boom"), { status: 500, message: "Unknown error", details: "boom" }],
    ["a thrown value that is no error", "boom", { status: 500, message: "Unknown error", details: "An unknown error occurred" }],
  ])("%s", async (_, rejection, expected) => {
    vi.stubGlobal("fetch", () => Promise.reject(rejection));
    const { error } = await outcome(new ApiClient().listServices());
    expect(fields(error)).toEqual({ ...expected, endpoint: "/api/services" });
  });

  it("a TypeError while the body is read is no transport failure", async () => {
    const cut = new Response(new ReadableStream({ start: (controller) => controller.error(new TypeError("terminated")) }), {
      status: 200,
    });
    vi.stubGlobal("fetch", () => Promise.resolve(cut));
    const { error } = await outcome(new ApiClient().listServices());
    expect(fields(error)).toEqual({ status: 500, message: "Unknown error", details: "terminated", endpoint: "/api/services" });
  });

  it("a page of a foreign origin sees the engine's 403 as a transport failure", async () => {
    vi.stubGlobal("fetch", createFetchStub(engine, { origin: "http://localhost:4001" }));
    const { error } = await outcome(new ApiClient().listServices());
    expect(fields(error)).toEqual({ ...kNetworkError, endpoint: "/api/services" });
    expect(engine.requests.map((r) => r.status)).toEqual([403]);
  });
});

describe("retries", () => {
  it("the status request against a refused port: 10 attempts 500 ms apart, then unreachable", async () => {
    engine.respondAlways("GET", kStatusPath, { refuse: true });
    const started = Date.now();
    const settled = outcome(new ApiClient().getOrchestratorStatus());
    await vi.advanceTimersByTimeAsync(9 * 500);
    const { error } = await settled;
    expect(fields(error)).toEqual({
      status: 0,
      message: "Network error",
      details: "Failed to connect to the Brindle service",
      endpoint: kStatusPath,
    });
    expect(engine.requestsTo("GET", kStatusPath).map((r) => r.at - started)).toEqual([0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500]);
  });

  it("nine 500 answers, then a 200: the tenth answer", async () => {
    engine.respond("GET", kStatusPath, ...Array.from({ length: 9 }, () => ({ status: 500, json: { error: "x" } })));
    const call = new ApiClient().getOrchestratorStatus();
    await vi.advanceTimersByTimeAsync(9 * 500);
    expect(await call).toEqual(engine.status());
    expect(engine.requestsTo("GET", kStatusPath)).toHaveLength(10);
  });

  it.each(kMethods.filter((m) => m.name !== "getOrchestratorStatus"))("$name makes one request against a refused port", async ({ call }) => {
    let calls = 0;
    vi.stubGlobal("fetch", () => {
      calls++;
      return Promise.reject(new TypeError("Failed to fetch"));
    });
    const settled = outcome(call(new ApiClient()));
    await vi.advanceTimersByTimeAsync(10_000);
    const { error } = await settled;
    expect(fields(error).status).toBe(0);
    expect(calls).toBe(1);
  });
});

describe("manifest history", () => {
  it("a 404 of the history path falls back to /api/manifest/versions once, with a warning", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    engine.respond("GET", "/api/manifest/history", { status: 404 });
    engine.respond("GET", "/api/manifest/versions", { json: { data: [{ version: "1" }], total: 1 } });
    expect(await new ApiClient().listManifestVersions()).toEqual({ data: [{ version: "1" }], total: 1 });
    expect(engine.requests.map((r) => r.path)).toEqual(["/api/manifest/history", "/api/manifest/versions"]);
    expect(warn.mock.calls).toEqual([[kFallbackWarning]]);
  });

  it("a failed fallback is raised as it is", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    engine.respond("GET", "/api/manifest/history", { status: 404 });
    const { error } = await outcome(new ApiClient().listManifestVersions());
    expect(fields(error)).toMatchObject({ status: 404, endpoint: "/api/manifest/versions" });
  });

  it("a 500 of the history path is raised without a second request", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    engine.respond("GET", "/api/manifest/history", { status: 500, json: { error: "Failed to list manifests: x" } });
    const { error } = await outcome(new ApiClient().listManifestVersions());
    expect(fields(error)).toMatchObject({ status: 500, message: "Server error", endpoint: "/api/manifest/history" });
    expect(engine.requests).toHaveLength(1);
    expect(warn).not.toHaveBeenCalled();
  });
});
