// A fake of the engine's HTTP API: its routes with their statuses and
// bodies, and the front checks of the real server (Host, then Origin, then
// CORS). One route table, used three ways: as a stubbed fetch (vitest), as
// Playwright routes, and as a loopback HTTP server for what a route cannot
// do (stalled heads and bodies). Answers can be programmed per path, and
// every request is logged.
import { STATUS_CODES } from "node:http";

import type {
  HealthInfo,
  LogEntry,
  Manifest,
  OrchestratorStatus,
  ServiceInstance,
  ServiceOverrides,
} from "../../src/api/types";
import { instanceOf, orchestratorStatus, runningStatus, stoppedStatus } from "./records";

export interface EngineRequest {
  method: string;
  /** Absolute URL, query included. */
  url: string;
  /** Lower-case names. */
  headers: Record<string, string>;
  body: string | null;
}

export interface EngineAnswer {
  status: number;
  statusText: string;
  /** Lower-case names. */
  headers: Record<string, string>;
  body: string;
}

/** How an answer goes out; only the server form can stall. */
export type Delivery = "answer" | "refuse" | "stall-head" | "stall-body";

export interface Reply {
  delivery: Delivery;
  /** Milliseconds to wait before the head. */
  delayMs: number;
  answer: EngineAnswer;
}

/** A programmed answer for one request, in place of the route's own. */
export interface Scripted {
  status?: number;
  json?: unknown;
  text?: string;
  headers?: Record<string, string>;
  delayMs?: number;
  /** No answer: the connection is refused (or reset, by the server form). */
  refuse?: boolean;
  /** The head never comes. */
  stallHead?: boolean;
  /** The head comes and the body never ends. */
  stallBody?: boolean;
}

export interface LoggedRequest {
  method: string;
  url: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: string | null;
  /** Date.now() on arrival (fake timers drive it in vitest). */
  at: number;
  /** The status answered, unset for a refusal or a stall of the head. */
  status?: number;
}

export interface LogLines {
  stdout: string[];
  stderr: string[];
}

// The engine's own texts (engine/src/api).
export const engineTexts = {
  originNotAllowed: "Origin not allowed",
  misdirectedRequest: "Misdirected request",
  noManifest: "No manifest available",
  invalidManifestFormat: "Failed to set manifest: Invalid manifest format",
  malformedJson: "Malformed JSON syntax",
  jsonContentTypeRequired: "Content-Type header is required for JSON requests",
  httpOnly: "Only HTTP/HTTPS URLs are allowed",
  pathTraversal: "Path traversal is not allowed",
  absoluteOnly: "Only absolute paths are allowed",
  noOverrides: "No service overrides found",
  expectedJsonContentType: "Expected request with `Content-Type: application/json`",
  jsonSyntaxRefused: "Failed to parse the request body as JSON: ",
  jsonDataRefused: "Failed to deserialize the JSON body into the target type: ",
  queryRefused: "Failed to deserialize query string: ",
  invalidDigit: "invalid digit found in string",
  serviceNotFound: (name: string) => `Service '${name}' not found`,
  alreadyRunning: (name: string) => `Service '${name}' cannot be started: State error: Service is already running`,
  notRunning: (name: string) => `Service '${name}' is not running`,
  logsFailed: (name: string, why: string) => `Failed to get logs for service '${name}': ${why}`,
  reconcilerRunning: "Failed to start orchestrator: State error: Reconciler is already running",
  resetWhileRunning: (what: "database" | "data" | "cache") =>
    `Failed to reset ${what}: State error: Cannot reset ${what} while orchestrator is running`,
  fromFileFailed: "Failed to set manifest from file: ",
  fromUrlFailed: "Failed to set manifest from URL: ",
  refreshFailed: "Failed to refresh manifest: ",
} as const;

/** The origins of the engine's default_allowed_origins() on its port 7333. */
export const kAllowedOrigins = ["brindle://localhost", "http://127.0.0.1:7333", "http://localhost:7333", "http://[::1]:7333"];
/** The UI's development server, admitted only by an engine asked to (brindled's --allow-development-origin). */
export const kDevelopmentOrigin = "http://localhost:4000";

export interface FakeEngineOptions {
  /** As the engine a UI developer runs, which the Chromium pages (served on the development port) need: on by default. */
  developmentOrigin?: boolean;
}

const kAllowedMethods = "GET,POST,DELETE";
const kAllowedHeaders = "content-type,authorization";
const kMaxAgeSeconds = "3600";
const kVary = "origin, access-control-request-method, access-control-request-headers";
/** The engine answers 408 with an empty body to a request that takes longer. */
export const kEngineRequestLimitMs = 30_000;
const kHistoryLimit = 10;

function answer(status: number, body = "", contentType?: string): EngineAnswer {
  const headers: Record<string, string> = {};
  if (contentType) headers["content-type"] = contentType;
  return { status, statusText: STATUS_CODES[status] ?? "", headers, body };
}
const json = (status: number, value: unknown) => answer(status, JSON.stringify(value), "application/json");
const errorJson = (status: number, error: string) => json(status, { error });
const text = (status: number, body: string) => answer(status, body, "text/plain; charset=utf-8");
const empty = (status: number) => answer(status);

function isJsonContentType(value: string | undefined): boolean {
  if (!value) return false;
  const essence = value.split(";")[0].trim().toLowerCase();
  return essence === "application/json" || (essence.startsWith("application/") && essence.endsWith("+json"));
}

function loopbackHost(host: string): boolean {
  const match = /^(\[::1\]|127\.0\.0\.1|localhost)(:\d{1,5})?$/i.exec(host);
  return match !== null;
}

// A service name is one plain path component for the engine.
function plainComponent(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !name.includes("/") && !name.includes("\0");
}

function parseJson(body: string | null): { ok: true; value: unknown } | { ok: false; message: string } {
  try {
    return { ok: true, value: JSON.parse(body ?? "") };
  } catch (error) {
    return { ok: false, message: (error as Error).message };
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function overridesShapeError(value: unknown): string | null {
  if (!isObject(value)) return "invalid type: expected a map";
  for (const [name, entry] of Object.entries(value)) {
    if (!isObject(entry)) return `${name}: invalid type: expected struct ServiceOverride`;
    const { env, args, env_merge_strategy, args_merge_strategy } = entry;
    if (env !== undefined && (!isObject(env) || Object.values(env).some((v) => typeof v !== "string"))) {
      return `${name}.env: invalid type: expected a map of strings`;
    }
    if (args !== undefined && (!Array.isArray(args) || args.some((v) => typeof v !== "string"))) {
      return `${name}.args: invalid type: expected a sequence of strings`;
    }
    for (const strategy of [env_merge_strategy, args_merge_strategy]) {
      if (strategy !== undefined && strategy !== "merge" && strategy !== "replace") {
        return `${name}: unknown variant, expected \`merge\` or \`replace\``;
      }
    }
  }
  return null;
}

function isManifestShape(value: unknown): value is Manifest {
  return isObject(value) && typeof value.version === "string" && isObject(value.services) &&
    Object.values(value.services).every(isObject);
}

function parseCount(value: string): number | string {
  if (value === "") return "cannot parse integer from empty string";
  if (!/^\+?\d+$/.test(value)) return engineTexts.invalidDigit;
  return Number(value);
}

type Handler = (request: EngineRequest, params: Record<string, string>, query: URLSearchParams) => EngineAnswer;

interface Route {
  method: string;
  segments: string[];
  handler: Handler;
}

export class FakeEngine {
  running = true;
  version = "0.1.0";
  startedAt = "2025-01-01T00:00:00Z";
  host = { platform: "linux", arch: "amd64", lan_ip: "192.168.1.20" };
  /** Stored manifests, newest first, each with its applied_at. */
  history: Manifest[] = [];
  overrides: ServiceOverrides | null = null;
  /** The service list, in the order the list answer gives it. */
  instances: ServiceInstance[] = [];
  logs: Record<string, LogLines> = {};
  /** What a manifest URL or an absolute file path holds, for the file, URL and refresh routes. */
  sources: Record<string, unknown> = {};
  /** Every request, in order of arrival. */
  readonly requests: LoggedRequest[] = [];

  private readonly scripts = new Map<string, { queue: Scripted[]; always?: Scripted }>();
  private readonly routes: Route[] = [];
  private nextPid = 4100;

  private readonly allowedOrigins: string[];

  constructor(options: FakeEngineOptions = {}) {
    this.allowedOrigins = options.developmentOrigin === false ? kAllowedOrigins : [...kAllowedOrigins, kDevelopmentOrigin];
    this.defineRoutes();
  }

  /** The answers, in turn, to the next requests of this method and path; then the route's own. */
  respond(method: string, path: string, ...answers: Scripted[]): this {
    const script = this.script(method, path);
    script.queue.push(...answers);
    return this;
  }

  /** This answer to every request of this method and path, after any queued ones. */
  respondAlways(method: string, path: string, scripted: Scripted): this {
    this.script(method, path).always = scripted;
    return this;
  }

  /** The logged requests of one method and path (the query left out). */
  requestsTo(method: string, path: string): LoggedRequest[] {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  get manifest(): Manifest | null {
    return this.history[0] ?? null;
  }

  /** Stores a manifest as the engine's history would, and declares its services. */
  storeManifest(manifest: Manifest): Manifest {
    const stored: Manifest = { ...manifest, applied_at: new Date().toISOString() };
    this.history = [stored, ...this.history.filter((m) => m.version !== manifest.version)].slice(0, kHistoryLimit);
    const held = new Map(this.instances.map((i) => [i.name, i.status]));
    this.instances = Object.values(manifest.services).map((s) => instanceOf(s, held.get(s.name) ?? stoppedStatus()));
    return manifest;
  }

  status(): OrchestratorStatus {
    const count = (state: string) => this.instances.filter((i) => i.status.state === state).length;
    const base = orchestratorStatus();
    return {
      ...base,
      status: this.running ? "running" : "stopped",
      version: this.version,
      started_at: this.startedAt,
      host: { ...this.host },
      reconciler: {
        ...base.reconciler,
        status: this.running ? "running" : "stopped",
        manifest_version: this.manifest?.version ?? null,
        services_total: this.instances.length,
        services_running: count("Running"),
        services_stopped: count("Stopped"),
        services_failed: count("Failed"),
        services_starting: count("Starting"),
        services_downloading: count("Downloading"),
      },
    };
  }

  /** Takes one request: logs it and says what goes back and how. */
  handle(request: EngineRequest): Reply {
    const url = new URL(request.url);
    const logged: LoggedRequest = {
      method: request.method,
      url: request.url,
      path: url.pathname,
      query: url.search,
      headers: request.headers,
      body: request.body,
      at: Date.now(),
    };
    this.requests.push(logged);
    // A refusal comes before the engine sees anything; any other programmed
    // answer stands in for the route's, after the front checks.
    const next = this.nextScript(request.method, url.pathname);
    let reply: Reply;
    if (next?.refuse) {
      this.takeScript(request.method, url.pathname);
      reply = { delivery: "refuse", delayMs: next.delayMs ?? 0, answer: empty(0) };
    } else {
      reply = this.front(request, url, () => this.takeScript(request.method, url.pathname));
    }
    if (reply.delivery !== "refuse" && reply.delivery !== "stall-head") logged.status = reply.answer.status;
    return reply;
  }

  // The engine's layers, outermost first: Host, Origin, CORS (with the
  // preflight), its 30 s limit, then the routes.
  private front(request: EngineRequest, url: URL, takeScript: () => Scripted | undefined): Reply {
    const plain = (a: EngineAnswer): Reply => ({ delivery: "answer", delayMs: 0, answer: a });
    const host = request.headers["host"] ?? url.host;
    if (!loopbackHost(host)) return plain(errorJson(421, engineTexts.misdirectedRequest));
    const origin = request.headers["origin"];
    if (origin !== undefined && !this.allowedOrigins.includes(origin)) {
      return plain(errorJson(403, engineTexts.originNotAllowed));
    }
    const withCors = (a: EngineAnswer): EngineAnswer => {
      const headers: Record<string, string> = { ...a.headers, vary: kVary };
      if (origin !== undefined) headers["access-control-allow-origin"] = origin;
      return { ...a, headers };
    };
    if (request.method === "OPTIONS") {
      const preflight = withCors(empty(200));
      Object.assign(preflight.headers, {
        "access-control-allow-methods": kAllowedMethods,
        "access-control-allow-headers": kAllowedHeaders,
        "access-control-max-age": kMaxAgeSeconds,
      });
      return plain(preflight);
    }
    const scripted = takeScript();
    const delivery: Delivery = scripted?.stallHead ? "stall-head" : scripted?.stallBody ? "stall-body" : "answer";
    const routed = scripted ? this.scriptedAnswer(scripted) : this.route(request, url);
    const delayMs = scripted?.delayMs ?? 0;
    if (delivery === "answer" && delayMs >= kEngineRequestLimitMs) {
      // The engine's own limit answers first.
      return { delivery, delayMs: kEngineRequestLimitMs, answer: withCors(empty(408)) };
    }
    return { delivery, delayMs, answer: withCors(routed) };
  }

  private scriptedAnswer(s: Scripted): EngineAnswer {
    const status = s.status ?? 200;
    let a: EngineAnswer;
    if (s.json !== undefined) a = json(status, s.json);
    else if (s.text !== undefined) a = text(status, s.text);
    else a = empty(status);
    a.headers = { ...a.headers, ...s.headers };
    return a;
  }

  private script(method: string, path: string) {
    const key = `${method} ${path}`;
    let script = this.scripts.get(key);
    if (!script) {
      script = { queue: [] };
      this.scripts.set(key, script);
    }
    return script;
  }

  private nextScript(method: string, path: string): Scripted | undefined {
    const script = this.scripts.get(`${method} ${path}`);
    return script ? (script.queue[0] ?? script.always) : undefined;
  }

  private takeScript(method: string, path: string): Scripted | undefined {
    const script = this.scripts.get(`${method} ${path}`);
    return script ? (script.queue.shift() ?? script.always) : undefined;
  }

  private route(request: EngineRequest, url: URL): EngineAnswer {
    const segments = url.pathname.split("/").filter((s) => s !== "");
    const matching = this.routes.filter((r) => matches(r.segments, segments));
    if (matching.length === 0) return empty(404);
    // An exact path outranks a pattern ("/api/services/overrides" before "/api/services/:name").
    const exact = matching.filter((r) => !r.segments.some((s) => s.startsWith(":")));
    const candidates = exact.length > 0 ? exact : matching;
    const chosen = candidates.find((r) => r.method === request.method);
    if (!chosen) {
      const allowed = empty(405);
      allowed.headers["allow"] = candidates.map((r) => r.method).join(",");
      return allowed;
    }
    const params: Record<string, string> = {};
    chosen.segments.forEach((s, i) => {
      if (s.startsWith(":")) params[s.slice(1)] = decodeSegment(segments[i]);
    });
    return chosen.handler(request, params, url.searchParams);
  }

  private on(method: string, path: string, handler: Handler) {
    this.routes.push({ method, segments: path.split("/").filter((s) => s !== ""), handler });
  }

  private findInstance(name: string): ServiceInstance | undefined {
    return plainComponent(name) ? this.instances.find((i) => i.name === name) : undefined;
  }

  private defineRoutes() {
    this.on("GET", "/api/manifest", () => {
      const m = this.manifest;
      return m ? json(200, m) : errorJson(404, engineTexts.noManifest);
    });
    this.on("POST", "/api/manifest", (req) => {
      const body = this.jsonBody(req);
      if ("refusal" in body) return body.refusal;
      if (!isManifestShape(body.value)) return errorJson(400, engineTexts.invalidManifestFormat);
      const known = this.history.some((m) => m.version === (body.value as Manifest).version);
      // A manifest posted as a body keeps no source.
      const { source: _dropped, applied_at: _applied, ...manifest } = body.value;
      return json(known ? 200 : 201, this.storeManifest(manifest));
    });
    this.on("GET", "/api/manifest/history", () => json(200, { data: this.history, total: this.history.length }));
    this.on("POST", "/api/manifest/file", (req) => {
      const body = this.textField(req, "path");
      if (typeof body !== "string") return body;
      if (body.includes("..")) return errorJson(400, engineTexts.pathTraversal);
      if (!body.startsWith("/")) return errorJson(400, engineTexts.absoluteOnly);
      return this.loadFrom(body, engineTexts.fromFileFailed, 400);
    });
    this.on("POST", "/api/manifest/url", (req) => {
      const body = this.textField(req, "url");
      if (typeof body !== "string") return body;
      if (!body.startsWith("http://") && !body.startsWith("https://")) return errorJson(400, engineTexts.httpOnly);
      return this.loadFrom(body, engineTexts.fromUrlFailed, 400);
    });
    this.on("POST", "/api/manifest/refresh", () => {
      const source = this.manifest?.source;
      if (!source) return errorJson(500, `${engineTexts.refreshFailed}Manifest error: No manifest source to refresh from`);
      return this.loadFrom(source, engineTexts.refreshFailed, 500);
    });

    this.on("GET", "/api/services/overrides", () =>
      this.overrides ? json(200, this.overrides) : errorJson(404, engineTexts.noOverrides),
    );
    this.on("POST", "/api/services/overrides", (req) => {
      // The framework's own refusals: plain text.
      if (!isJsonContentType(req.headers["content-type"])) return text(415, engineTexts.expectedJsonContentType);
      const parsed = parseJson(req.body);
      if (!parsed.ok) return text(400, engineTexts.jsonSyntaxRefused + parsed.message);
      const shapeError = overridesShapeError(parsed.value);
      if (shapeError) return text(422, engineTexts.jsonDataRefused + shapeError);
      this.overrides = parsed.value as ServiceOverrides;
      return empty(204);
    });
    this.on("DELETE", "/api/services/overrides", () => {
      this.overrides = null;
      return empty(204);
    });

    this.on("GET", "/api/services", (_req, _params, query) => {
      const limit = query.get("limit");
      const offset = query.get("offset");
      for (const value of [limit, offset]) {
        if (value === null) continue;
        const n = parseCount(value);
        if (typeof n === "string") return text(400, engineTexts.queryRefused + n);
      }
      const from = offset === null ? 0 : Number(offset);
      const to = limit === null ? undefined : from + Number(limit);
      return json(200, { data: this.instances.slice(from, to), total: this.instances.length });
    });
    this.on("GET", "/api/services/:name", (_req, { name }) => {
      const instance = this.findInstance(name);
      return instance ? json(200, instance) : errorJson(404, engineTexts.serviceNotFound(name));
    });
    this.on("POST", "/api/services/:name/start", (_req, { name }) =>
      this.control(name, (i) => {
        if (i.status.state === "Running") return errorJson(409, engineTexts.alreadyRunning(name));
        this.run(i);
        return empty(204);
      }),
    );
    this.on("POST", "/api/services/:name/stop", (_req, { name }) =>
      this.control(name, (i) => {
        i.status = { ...stoppedStatus(), restart: i.status.restart, stopped_at: new Date().toISOString() };
        return empty(204);
      }),
    );
    this.on("POST", "/api/services/:name/restart", (_req, { name }) =>
      this.control(name, (i) => {
        this.run(i);
        return empty(204);
      }),
    );
    this.on("POST", "/api/services/:name/healthcheck", (_req, { name }) =>
      this.control(name, (i) => {
        if (i.status.state !== "Running") return errorJson(422, engineTexts.notRunning(name));
        const now = new Date();
        const health: HealthInfo = {
          status: "healthy",
          consecutive_failures: 0,
          last_check: now.toISOString(),
          next_check: new Date(now.getTime() + 30_000).toISOString(),
        };
        i.status = { ...i.status, health };
        return json(200, health);
      }),
    );
    this.on("GET", "/api/services/:name/logs", (_req, { name }, query) => {
      const lines = query.get("lines");
      const count = lines === null ? 100 : parseCount(lines);
      if (typeof count === "string") return text(400, engineTexts.queryRefused + count);
      const instance = this.findInstance(name);
      if (!instance) return errorJson(404, engineTexts.serviceNotFound(name));
      if (instance.status.state !== "Running") {
        return errorJson(500, engineTexts.logsFailed(name, engineTexts.notRunning(name)));
      }
      const now = new Date().toISOString();
      const kept = this.logs[name] ?? { stdout: [], stderr: [] };
      const tail = (lines: string[]) => (count === 0 ? [] : lines.slice(-count));
      const data: LogEntry[] = [
        ...tail(kept.stdout).map((message): LogEntry => ({ timestamp: now, level: "info", message, source: "stdout" })),
        ...tail(kept.stderr).map((message): LogEntry => ({ timestamp: now, level: "error", message, source: "stderr" })),
      ];
      return json(200, { data, total: data.length });
    });

    this.on("GET", "/api/orchestrator/status", () => json(200, this.status()));
    this.on("POST", "/api/orchestrator/start", () => {
      if (this.running) return errorJson(500, engineTexts.reconcilerRunning);
      this.running = true;
      return empty(204);
    });
    this.on("POST", "/api/orchestrator/stop", () => {
      this.running = false;
      this.instances.forEach((i) => (i.status = { ...stoppedStatus(), restart: i.status.restart }));
      return empty(204);
    });
    this.on("POST", "/api/orchestrator/restart", () => {
      this.running = true;
      return empty(204);
    });
    const reset = (what: "database" | "data" | "cache", clear: () => void) => () => {
      if (this.running) return errorJson(409, engineTexts.resetWhileRunning(what));
      clear();
      return empty(204);
    };
    this.on("POST", "/api/orchestrator/reset_database", reset("database", () => {
      this.history = [];
      this.overrides = null;
    }));
    this.on("POST", "/api/orchestrator/reset_data", reset("data", () => {
      this.logs = {};
    }));
    this.on("POST", "/api/orchestrator/reset_cache", reset("cache", () => {}));
  }

  private run(i: ServiceInstance) {
    const port = i.port ?? null;
    i.status = { ...runningStatus(this.nextPid++, port, new Date().toISOString()), restart: i.status.restart };
  }

  private control(name: string, act: (i: ServiceInstance) => EngineAnswer): EngineAnswer {
    const instance = this.findInstance(name);
    return instance ? act(instance) : errorJson(404, engineTexts.serviceNotFound(name));
  }

  // The JSON body checks of the engine's own manifest routes.
  private jsonBody(req: EngineRequest): { value: unknown } | { refusal: EngineAnswer } {
    if (!isJsonContentType(req.headers["content-type"])) {
      return { refusal: errorJson(415, engineTexts.jsonContentTypeRequired) };
    }
    const parsed = parseJson(req.body);
    if (!parsed.ok) return { refusal: errorJson(400, engineTexts.malformedJson) };
    return { value: parsed.value };
  }

  private textField(req: EngineRequest, key: string): string | EngineAnswer {
    const body = this.jsonBody(req);
    if ("refusal" in body) return body.refusal;
    const value = isObject(body.value) ? body.value[key] : undefined;
    if (typeof value !== "string") return errorJson(400, engineTexts.invalidManifestFormat);
    return value;
  }

  private loadFrom(source: string, failurePrefix: string, failureStatus: number): EngineAnswer {
    const held = this.sources[source];
    if (held === undefined) return errorJson(failureStatus, `${failurePrefix}Network error: cannot read ${source}`);
    if (!isManifestShape(held)) return errorJson(failureStatus, `${failurePrefix}Manifest error: invalid manifest`);
    const { applied_at: _applied, ...manifest } = held;
    return json(200, this.storeManifest({ ...manifest, source }));
  }
}

function decodeSegment(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

function matches(pattern: string[], segments: string[]): boolean {
  return pattern.length === segments.length && pattern.every((p, i) => p.startsWith(":") || p === segments[i]);
}
