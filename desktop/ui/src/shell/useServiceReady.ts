// The start-up gate: inside the desktop window the pages wait until the
// engine's HTTP API answers a probe with any 2xx status. Probes go out every
// 500 ms without waiting for each other, without end and without back-off.
import { useEffect, useState } from "react";

import { isInsideShell } from "./shellBridge";

// Held apart from the API client's setting on purpose: the gate probes
// before the store, and with no headers (no preflight, no key).
export const kGateEngineUrl = "http://localhost:7333";
export const kProbePath = "/api/orchestrator/status";
export const kProbeIntervalMs = 500;
export const kProbeTimeoutMs = 2000;

export const kApiReadyLine = "[Service] API is ready";

export interface ServiceReadyState {
  isReady: boolean;
  isStarting: boolean;
  isShellEnvironment: boolean;
  /** Nothing sets these: the gate does not listen to the shell's service:* events. */
  error: string | null;
  mode: string | null;
}

export const kInitialServiceReadyState: ServiceReadyState = {
  isReady: false,
  isStarting: false,
  isShellEnvironment: false,
  error: null,
  mode: null,
};

/** One probe: true for a 2xx answer; false for any other status, a network failure or the time limit. */
export async function checkApiReady(): Promise<boolean> {
  // A timer rather than AbortSignal.timeout, so that the page's clock governs it.
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), kProbeTimeoutMs);
  try {
    // Past the HTTP cache: its lock on the address would hold every later
    // probe behind one whose answer head never comes.
    const response = await fetch(`${kGateEngineUrl}${kProbePath}`, { cache: "no-store", signal: controller.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

export function useServiceReady(): ServiceReadyState {
  // The shell's flag is read as the gate mounts, in the first render: inside
  // the shell no page renders (and starts its work) before the gate is shut.
  const [state, setState] = useState<ServiceReadyState>(() => ({
    ...kInitialServiceReadyState,
    isShellEnvironment: isInsideShell(),
    isStarting: true,
  }));

  useEffect(() => {
    let tornDown = false;
    let timer: ReturnType<typeof setInterval> | null = null;
    const step = async () => {
      if (tornDown) return;
      const ready = await checkApiReady();
      if (!ready || tornDown) return;
      console.log(kApiReadyLine);
      setState((s) => ({ ...s, isReady: true, isStarting: false, error: null }));
      if (timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    };
    void step();
    timer = setInterval(() => void step(), kProbeIntervalMs);
    return () => {
      tornDown = true;
      if (timer !== null) clearInterval(timer);
    };
  }, []);

  return state;
}
