// The status endpoint of the managed sync service on its local port. The
// service lies outside this system: only the fields below are read, and the
// answer is kept whole as it came.

/** The service name that the dashboard, the set-up and the sync card treat as the sync service. */
export const kTolvdService = "tolvd";

export interface TolvdStatus {
  connection?: {
    state?: string;
    /** null when there is no error; any other value counts as one. */
    lastError?: unknown;
    /** Milliseconds. */
    uptime?: number;
    reconnectAttempts?: number;
  };
  downstream?: {
    status?: string;
    mode?: string;
    pendingLogs?: number;
    /** A date-time text or milliseconds since the epoch. */
    lastSyncTime?: string | number | null;
  };
  upstream?: {
    status?: string;
    queueSize?: number;
    lastPushTime?: string | number | null;
  };
  workers?: {
    pull?: { status?: string };
    push?: { status?: string };
  };
  [key: string]: unknown;
}

/** The limit on the wait for the answer's head; the body has none. */
export const kTolvdStatusTimeoutMs = 3_000;

export const tolvdStatusTexts = {
  timeout: "Timeout fetching tolvd status (3s)",
  unknownError: "Unknown error fetching tolvd status",
  httpStatus: (status: number, statusText: string) => `HTTP ${status}: ${statusText}`,
} as const;

export class TolvdStatusClient {
  readonly baseUrl: string;

  constructor(host: string, port: number) {
    this.baseUrl = `http://${host}:${port}`;
  }

  async getStatus(): Promise<TolvdStatus> {
    const controller = new AbortController();
    let timedOut = false;
    // setTimeout, not AbortSignal.timeout: fake timers and the page clock drive only the former.
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, kTolvdStatusTimeoutMs);
    let response: Response;
    try {
      response = await fetch(`${this.baseUrl}/status`, { headers: { Accept: "application/json" }, signal: controller.signal });
    } catch (error) {
      if (timedOut) throw new Error(tolvdStatusTexts.timeout);
      throw error instanceof Error ? error : new Error(tolvdStatusTexts.unknownError);
    } finally {
      clearTimeout(timer);
    }
    if (!response.ok) throw new Error(tolvdStatusTexts.httpStatus(response.status, response.statusText));
    try {
      return (await response.json()) as TolvdStatus;
    } catch (error) {
      throw error instanceof Error ? error : new Error(tolvdStatusTexts.unknownError);
    }
  }
}
