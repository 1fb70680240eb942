// The two screens that RootComponent shows instead of the pages: the wait
// for the engine inside the desktop window, and a failed store start.
import { useEffect, useState } from "react";

import type { ServiceReadyState } from "./useServiceReady";

/** How long the window waits for the engine before it says what may be wrong. */
export const kEngineHintAfterMs = 15_000;

export const shellTexts = {
  starting: "Starting Brindle service...",
  waiting: "Waiting for Brindle service...",
  errorPrefix: "Error: ",
  modePrefix: "Mode: ",
  initializationError: "Initialization Error",
  retry: "Retry",
  // After a while without an answer: a spinner alone would wait for ever without a word.
  engineSilent:
    "The Brindle engine has not answered yet. It should listen on 127.0.0.1:7333; if this stays, the engine may not have started (see its log) or another program may hold that address.",
} as const;

function statusLine({ error, isStarting }: ServiceReadyState): string {
  if (error) return `${shellTexts.errorPrefix}${error}`;
  return isStarting ? shellTexts.starting : shellTexts.waiting;
}

export function WaitingScreen({ state }: { state: ServiceReadyState }) {
  const [long, setLong] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setLong(true), kEngineHintAfterMs);
    return () => clearTimeout(timer);
  }, []);
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50">
      <div className="text-center">
        <div data-testid="gate-spinner" className="mx-auto size-12 animate-spin rounded-full border-b-2 border-blue-600" />
        <p className="mt-4 text-gray-600">{statusLine(state)}</p>
        {state.mode && <p className="mt-2 text-sm text-gray-400">{`${shellTexts.modePrefix}${state.mode}`}</p>}
        {long && (
          <p role="status" className="mx-auto mt-4 max-w-md text-sm text-gray-700">
            {shellTexts.engineSilent}
          </p>
        )}
      </div>
    </div>
  );
}

export function InitializationErrorScreen({ message }: { message: string }) {
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50">
      <div className="text-center text-red-600">
        <h2 className="mb-2 text-xl font-semibold">{shellTexts.initializationError}</h2>
        <p className="text-gray-600">{message}</p>
        <button
          type="button"
          onClick={() => window.location.reload()}
          className="mt-4 rounded bg-blue-500 px-4 py-2 text-white hover:bg-blue-600"
        >
          {shellTexts.retry}
        </button>
      </div>
    </div>
  );
}
