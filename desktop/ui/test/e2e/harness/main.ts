// The engine API client on a page of its own, for the Chromium tests.
import { ApiClient, ApiError, apiClient } from "../../../src/api/client";

export interface CallOutcome {
  value?: unknown;
  error?: { name: string; status?: number; message: string; details?: string; endpoint?: string };
}

export type ClientMethod = {
  [K in keyof ApiClient]: ApiClient[K] extends (...args: never[]) => Promise<unknown> ? K : never;
}[keyof ApiClient];

async function call(method: ClientMethod, ...args: unknown[]): Promise<CallOutcome> {
  try {
    const fn = apiClient[method] as (...a: unknown[]) => Promise<unknown>;
    return { value: await fn.apply(apiClient, args) };
  } catch (error) {
    if (error instanceof ApiError) {
      const { name, status, message, details, endpoint } = error;
      return { error: { name, status, message, details, endpoint } };
    }
    return { error: { name: (error as Error).name, message: String((error as Error).message ?? error) } };
  }
}

declare global {
  interface Window {
    harness: { call: typeof call; ApiClient: typeof ApiClient };
  }
}

window.harness = { call, ApiClient };
document.title = "ready";
