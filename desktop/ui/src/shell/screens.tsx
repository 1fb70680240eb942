// The two screens that RootComponent shows instead of the pages: the wait
// for the engine inside the desktop window, and a failed store start.
import type { ServiceReadyState } from "./useServiceReady";

export const shellTexts = {
  starting: "Starting Brindle service...",
  waiting: "Waiting for Brindle service...",
  errorPrefix: "Error: ",
  modePrefix: "Mode: ",
  initializationError: "Initialization Error",
  retry: "Retry",
} as const;

function statusLine({ error, isStarting }: ServiceReadyState): string {
  if (error) return `${shellTexts.errorPrefix}${error}`;
  return isStarting ? shellTexts.starting : shellTexts.waiting;
}

export function WaitingScreen({ state }: { state: ServiceReadyState }) {
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50">
      <div className="text-center">
        <div data-testid="gate-spinner" className="mx-auto size-12 animate-spin rounded-full border-b-2 border-blue-600" />
        <p className="mt-4 text-gray-600">{statusLine(state)}</p>
        {state.mode && <p className="mt-2 text-sm text-gray-400">{`${shellTexts.modePrefix}${state.mode}`}</p>}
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
