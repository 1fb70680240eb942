// The interface's only road to the engine: one JSON request per call to the
// engine's HTTP API, every failure turned into an ApiError.
import type {
  HealthInfo,
  LogEntry,
  Manifest,
  OrchestratorStatus,
  PaginatedResponse,
  ServiceInstance,
  ServiceOverrides,
} from "./types";

/** The one error of a failed engine call. */
export class ApiError extends Error {
  /** The answer's HTTP status; 408 when out of time, 0 when unreachable, 500 for any other failure. */
  status: number;
  details?: string;
  /** The request path without the base URL. */
  endpoint: string;

  constructor(status: number, message: string, details: string | undefined, endpoint: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.details = details;
    this.endpoint = endpoint;
  }
}

export const kRequestTimeoutMs = 10_000;
export const kFallbackWarning = "listManifestVersions: Falling back to /api/manifest/versions endpoint";

const kTimeoutTitle = "Request timeout";
const kTimeoutDetails = "The request took too long to complete";
const kNetworkTitle = "Network error";
const kNetworkDetails = "Failed to connect to the Brindle service";
const kUnknownTitle = "Unknown error";
const kUnknownDetails = "An unknown error occurred";

/** Fixed titles and the details used when the answer gives neither details nor an error text. */
const kStatusTitles: Record<number, { title: string; details: string }> = {
  400: { title: "Bad request", details: "The request is invalid" },
  401: { title: "Unauthorized", details: "Authentication required" },
  403: { title: "Forbidden", details: "Access denied" },
  404: { title: "Resource not found", details: "The requested resource was not found" },
  409: { title: "Conflict", details: "Cannot perform this action due to a conflict" },
  422: { title: "Validation error", details: "The request data is invalid" },
  500: { title: "Server error", details: "Internal server error" },
  503: { title: "Service unavailable", details: "The service is temporarily unavailable" },
};

type Method = "GET" | "POST" | "DELETE";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// A rejection of fetch itself, before any answer: every engine says so with a
// TypeError, worded its own way (Chromium "Failed to fetch", WebKit "Load
// failed", Firefox "NetworkError when attempting to fetch resource.").
class TransportFailure {
  constructor(readonly cause: unknown) {}
}

function isTypeError(error: unknown): boolean {
  return error instanceof TypeError || (error instanceof Error && error.name === "TypeError");
}

// The literal address, never a name: "localhost" resolves to [::1] first,
// where another program could answer for the engine.
export const kEngineUrl = "http://127.0.0.1:7333";

export class ApiClient {
  readonly baseUrl: string;
  readonly retryAttempts = 10;
  readonly retryDelay = 500;

  constructor(baseUrl = kEngineUrl) {
    this.baseUrl = baseUrl.endsWith("/") ? baseUrl.slice(0, -1) : baseUrl;
  }

  async request<T>(method: Method, path: string, body?: unknown): Promise<T> {
    const controller = new AbortController();
    let timedOut = false;
    // setTimeout, not AbortSignal.timeout: fake timers and the page clock drive only the former.
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, kRequestTimeoutMs);
    try {
      const init: RequestInit = {
        method,
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        signal: controller.signal,
      };
      if (body) init.body = JSON.stringify(body);
      let response: Response;
      try {
        response = await fetch(`${this.baseUrl}${path}`, init);
      } catch (error) {
        throw isTypeError(error) ? new TransportFailure(error) : error;
      }
      if (!response.ok) await this.handleErrorResponse(response, path);
      if (response.status === 204) return null as T;
      const text = await response.text();
      return JSON.parse(text) as T;
    } catch (error) {
      throw this.mapFailure(error, timedOut, path);
    } finally {
      clearTimeout(timer);
    }
  }

  private mapFailure(error: unknown, timedOut: boolean, path: string): ApiError {
    if (error instanceof ApiError) return error;
    if (timedOut) return new ApiError(408, kTimeoutTitle, kTimeoutDetails, path);
    if (error instanceof TransportFailure) return new ApiError(0, kNetworkTitle, kNetworkDetails, path);
    if (error instanceof Error) {
      if (error.message.includes("fetch")) return new ApiError(0, kNetworkTitle, kNetworkDetails, path);
      return new ApiError(500, kUnknownTitle, error.message, path);
    }
    return new ApiError(500, kUnknownTitle, kUnknownDetails, path);
  }

  async handleErrorResponse(response: Response, path: string): Promise<never> {
    const fallbackTitle = `HTTP ${response.status}`;
    let title = fallbackTitle;
    let details: string | undefined;
    // The engine's own words for the failure, kept as details under a fixed title.
    let reason: string | undefined;
    let text: string | undefined;
    try {
      text = await response.text();
    } catch {
      details = response.statusText || undefined;
    }
    if (text !== undefined) {
      let parsed: unknown;
      let isJson = true;
      try {
        parsed = JSON.parse(text);
      } catch {
        isJson = false;
      }
      if (!isJson) {
        details = text === "" ? undefined : text;
      } else if (parsed !== null && typeof parsed === "object") {
        const record = parsed as { error?: unknown; details?: unknown };
        if (typeof record.error === "string" && record.error !== "") {
          title = record.error;
          reason = record.error;
          details = typeof record.details === "string" ? record.details : undefined;
        }
      }
    }
    const fixed = kStatusTitles[response.status];
    if (fixed) throw new ApiError(response.status, fixed.title, details ?? reason ?? fixed.details, path);
    throw new ApiError(response.status, title, details, path);
  }

  async withRetry<T>(operation: () => Promise<T>): Promise<T> {
    let lastError: unknown;
    for (let attempt = 1; attempt <= this.retryAttempts; attempt++) {
      try {
        return await operation();
      } catch (error) {
        lastError = error;
        if (attempt < this.retryAttempts) await sleep(this.retryDelay);
      }
    }
    throw lastError;
  }

  // Manifest

  getManifest(): Promise<Manifest> {
    return this.request("GET", "/api/manifest");
  }

  getResolvedManifest(): Promise<Manifest> {
    return this.request("GET", "/api/manifest/resolved");
  }

  async listManifestVersions(): Promise<PaginatedResponse<Manifest>> {
    try {
      return await this.request("GET", "/api/manifest/history");
    } catch (error) {
      if (!(error instanceof ApiError) || error.status !== 404) throw error;
      console.warn(kFallbackWarning);
      return this.request("GET", "/api/manifest/versions");
    }
  }

  /** Takes JSON text: text that is no JSON fails with the parser's error before anything is sent. */
  async setManifest(manifestJson: string): Promise<Manifest> {
    const manifest: unknown = JSON.parse(manifestJson);
    return this.request("POST", "/api/manifest", manifest);
  }

  setManifestFromFile(path: string): Promise<Manifest> {
    return this.request("POST", "/api/manifest/file", { path });
  }

  setManifestFromUrl(url: string): Promise<Manifest> {
    return this.request("POST", "/api/manifest/url", { url });
  }

  refreshManifest(): Promise<Manifest> {
    return this.request("POST", "/api/manifest/refresh");
  }

  // Service overrides

  getServiceOverrides(): Promise<ServiceOverrides> {
    return this.request("GET", "/api/services/overrides");
  }

  /** Takes JSON text, parsed before anything is sent. */
  async setServiceOverrides(overridesJson: string): Promise<void> {
    const overrides: unknown = JSON.parse(overridesJson);
    await this.request("POST", "/api/services/overrides", overrides);
  }

  async clearServiceOverrides(): Promise<void> {
    await this.request("DELETE", "/api/services/overrides");
  }

  // Services

  listServices(): Promise<PaginatedResponse<ServiceInstance>> {
    return this.request("GET", "/api/services");
  }

  getService(name: string): Promise<ServiceInstance> {
    return this.request("GET", servicePath(name));
  }

  async startService(name: string): Promise<void> {
    await this.request("POST", servicePath(name, "/start"));
  }

  async stopService(name: string): Promise<void> {
    await this.request("POST", servicePath(name, "/stop"));
  }

  async restartService(name: string): Promise<void> {
    await this.request("POST", servicePath(name, "/restart"));
  }

  checkServiceHealth(name: string): Promise<HealthInfo> {
    return this.request("POST", servicePath(name, "/healthcheck"));
  }

  getServiceLogs(name: string, lines = 100): Promise<PaginatedResponse<LogEntry>> {
    return this.request("GET", servicePath(name, `/logs?lines=${lines}`));
  }

  // The engine

  getOrchestratorStatus(): Promise<OrchestratorStatus> {
    return this.withRetry(() => this.request<OrchestratorStatus>("GET", "/api/orchestrator/status"));
  }

  async startOrchestrator(): Promise<void> {
    await this.request("POST", "/api/orchestrator/start");
  }

  async stopOrchestrator(): Promise<void> {
    await this.request("POST", "/api/orchestrator/stop");
  }

  async restartOrchestrator(): Promise<void> {
    await this.request("POST", "/api/orchestrator/restart");
  }

  async resetDatabase(): Promise<void> {
    await this.request("POST", "/api/orchestrator/reset_database");
  }

  async resetCache(): Promise<void> {
    await this.request("POST", "/api/orchestrator/reset_cache");
  }

  async resetData(): Promise<void> {
    await this.request("POST", "/api/orchestrator/reset_data");
  }
}

// The name stays one path segment: a slash in it is encoded too.
function servicePath(name: string, rest = ""): string {
  return `/api/services/${encodeURIComponent(name)}${rest}`;
}

export const apiConfig = {
  apiUrl: kEngineUrl,
};

export function createApiClient(): ApiClient {
  return new ApiClient(apiConfig.apiUrl);
}

/** The instance every engine call of the interface goes through. */
export const apiClient = createApiClient();
