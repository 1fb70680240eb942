// The start-up gate: inside the desktop window the pages wait until the
// engine's HTTP API answers a probe with any 2xx status. Probes go out every
// 500 ms without waiting for each other, without end and without back-off.
import { useEffect, useRef, useState } from "react";

import { isInsideShell } from "./shellBridge";

// Held apart from the API client's setting on purpose: the gate probes
// before the store, and with no headers (no preflight, no key). The literal
// address, as the client's: a name could lead to another program.
export const kGateEngineUrl = "http://127.0.0.1:7333";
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

interface FirstProbe {
  answer: Promise<boolean>;
  /** On the page's monotonic clock: the gate's later steps count from here. */
  sentAt: number;
  /** Set once it is answered. */
  ready?: boolean;
}

let firstProbe: FirstProbe | null = null;

/**
 * Sends the gate's first probe while the bundle is still being evaluated,
 * long before the first render: with the engine up, its answer is in by
 * then, the pages render ready and the store starts at once. The gate takes
 * it as its own first probe, so the probes keep their 500 ms steps.
 */
export function sendFirstProbe(): void {
  if (firstProbe !== null) return;
  const probe: FirstProbe = { answer: checkApiReady(), sentAt: performance.now() };
  void probe.answer.then((ready) => (probe.ready = ready));
  firstProbe = probe;
}

export function useServiceReady(): ServiceReadyState {
  // The shell's flag is read as the gate mounts, in the first render: inside
  // the shell no page renders (and starts its work) before the gate is shut.
  const [state, setState] = useState<ServiceReadyState>(() => ({
    ...kInitialServiceReadyState,
    isShellEnvironment: isInsideShell(),
    ...(firstProbe?.ready === true ? { isReady: true, isStarting: false } : { isStarting: true }),
  }));
  const readyAtMount = state.isReady;
  const toldReady = useRef(false);

  useEffect(() => {
    // A first probe is taken once: a gate mounted later probes for itself.
    const sent = firstProbe;
    firstProbe = null;
    if (readyAtMount) {
      if (!toldReady.current) console.log(kApiReadyLine);
      toldReady.current = true;
      return;
    }
    let done = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const probe = async (sentBefore?: Promise<boolean>) => {
      const ready = await (sentBefore ?? checkApiReady());
      if (!ready || done) return;
      done = true;
      if (timer !== null) clearTimeout(timer);
      console.log(kApiReadyLine);
      setState((s) => ({ ...s, isReady: true, isStarting: false, error: null }));
    };
    // The steps keep 500 ms from the first probe however late the gate
    // mounts: a step that fell due meanwhile goes out at once, and after a
    // longer gap the steps count again from it rather than catch up in a burst.
    let due = (sent?.sentAt ?? performance.now()) + kProbeIntervalMs;
    const advance = () => {
      timer = null;
      if (done) return;
      const now = performance.now();
      if (due <= now) {
        void probe();
        due = due + kProbeIntervalMs > now ? due + kProbeIntervalMs : now + kProbeIntervalMs;
      }
      timer = setTimeout(advance, due - now);
    };
    void probe(sent?.answer);
    advance();
    return () => {
      done = true;
      if (timer !== null) clearTimeout(timer);
    };
    // The state at mount only: it decides whether this gate probes at all.
  }, []);

  return state;
}
