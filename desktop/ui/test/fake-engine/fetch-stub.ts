// The fake engine as a stubbed fetch, for vitest: timers (fake or real)
// drive its delays, the request's signal aborts it, and it checks the
// answer's CORS headers as a browser would.
import type { FakeEngine } from "./engine";

export interface FetchStubOptions {
  /** The page's origin, sent as Origin; null sends none and checks no CORS. */
  origin?: string | null;
}

function abortError(): DOMException {
  return new DOMException("This operation was aborted", "AbortError");
}

// Settles when the time has passed, or rejects when the signal aborts.
function wait(ms: number, signal: AbortSignal | null | undefined): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const timer = ms === Infinity ? undefined : setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(timer);
      reject(abortError());
    });
  });
}

function headerRecord(headers: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  new Headers(headers).forEach((value, name) => (out[name.toLowerCase()] = value));
  return out;
}

export function createFetchStub(engine: Pick<FakeEngine, "handle">, options: FetchStubOptions = {}): typeof fetch {
  const origin = options.origin === undefined ? "brindle://localhost" : options.origin;
  return async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    const signal = init?.signal;
    const headers = headerRecord(init?.headers);
    headers["host"] = new URL(url).host;
    if (origin !== null) headers["origin"] = origin;
    const body = init?.body == null ? null : String(init.body);
    if (signal?.aborted) throw abortError();
    const reply = engine.handle({ method: init?.method ?? "GET", url, headers, body });
    if (reply.delayMs > 0) await wait(reply.delayMs, signal);
    if (reply.delivery === "refuse") throw new TypeError("Failed to fetch");
    if (reply.delivery === "stall-head") await wait(Infinity, signal);
    const { answer } = reply;
    // A browser hides an answer its CORS check refuses behind a transport failure.
    if (origin !== null && answer.headers["access-control-allow-origin"] !== origin) {
      throw new TypeError("Failed to fetch");
    }
    const bytes = new TextEncoder().encode(answer.body);
    const stream = new ReadableStream<Uint8Array>({
      start(controller) {
        if (reply.delivery === "stall-body") {
          signal?.addEventListener("abort", () => controller.error(abortError()));
          return;
        }
        if (bytes.length > 0) controller.enqueue(bytes);
        controller.close();
      },
    });
    const nullBody = answer.status === 204 || answer.status === 304;
    return new Response(nullBody ? null : stream, {
      status: answer.status,
      statusText: answer.statusText,
      headers: answer.headers,
    });
  };
}
