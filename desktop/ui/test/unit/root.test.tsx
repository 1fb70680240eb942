// RootComponent's screens in jsdom, for a store start that fails (which the
// store's own fetches never do, so the Chromium flows cannot reach it).
import { createMemoryHistory, createRootRoute, createRouter, RouterProvider } from "@tanstack/react-router";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

import { RootComponent, kInitializationFailed, kStoreInitializationFailed } from "../../src/shell/RootComponent";
import { kEngineHintAfterMs, shellTexts, WaitingScreen } from "../../src/shell/screens";
import { kApiReadyLine, kInitialServiceReadyState, kProbeIntervalMs, kProbePath, sendFirstProbe } from "../../src/shell/useServiceReady";
import { useAppStore } from "../../src/store/appStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const original = useAppStore.getState();
let unmount: (() => void) | undefined;

afterEach(() => {
  act(() => unmount?.());
  useAppStore.setState(original, true);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.replaceChildren();
});

/** RootComponent under a router, rendered and its first effects run; nothing awaited past them. */
async function renderRoot(): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.append(container);
  const router = createRouter({ routeTree: createRootRoute({ component: RootComponent }), history: createMemoryHistory() });
  const root = createRoot(container);
  await act(async () => root.render(<RouterProvider router={router} />));
  unmount = () => root.unmount();
  return container;
}

async function mountRoot(): Promise<HTMLElement> {
  const container = await renderRoot();
  // The first probe's answer, then the store's start.
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return container;
}

describe("a store start that fails", () => {
  it.each([
    { what: "an error shows its message", thrown: new Error("disk full"), shown: "disk full" },
    { what: "any other value shows Initialization failed", thrown: "disk full", shown: kInitializationFailed },
  ])("$what", async ({ thrown, shown }) => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status: 200 })));
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    useAppStore.setState({ initialize: () => Promise.reject(thrown), cleanup: () => {} });
    const container = await mountRoot();
    expect(container.querySelector("h2")?.textContent).toBe(shellTexts.initializationError);
    expect(container.querySelector("p")?.textContent).toBe(shown);
    expect(container.querySelector("button")?.textContent).toBe(shellTexts.retry);
    expect(logged).toHaveBeenCalledWith(kStoreInitializationFailed, thrown);
  });
});

// The probe sent as the bundle starts: a slow first render used to wait for
// its own probe, and the store for its answer, before anything was fetched.
describe("FirstProbeSentBeforeTheFirstRender", () => {
  type Answer = (status: number) => void;

  function stubProbes() {
    const answers: Answer[] = [];
    const probes = vi.fn(
      (url: string) =>
        new Promise<Response>((resolve) => {
          expect(url.endsWith(kProbePath)).toBe(true);
          answers.push((status) => resolve(new Response("{}", { status })));
        }),
    );
    vi.stubGlobal("fetch", probes);
    return { probes, answers };
  }

  async function mountShell(): Promise<{ initialize: ReturnType<typeof vi.fn>; container: HTMLElement }> {
    window.__BRINDLE_SHELL__ = true;
    // The toast region, shown once the gate is open, asks for the colour scheme; jsdom has no media queries.
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }));
    const initialize = vi.fn(async () => {});
    useAppStore.setState({ initialize, cleanup: () => {} });
    return { initialize, container: await renderRoot() };
  }

  const settle = () => act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });

  afterEach(() => {
    delete window.__BRINDLE_SHELL__;
    vi.useRealTimers();
  });

  it.each([
    { what: "answered 200 before the first render: the store starts at mount and no more probes go", status: 200, before: true, probesAt500: 1, readyAtMount: true },
    { what: "answered 503 before it: the gate waits, its next probe 500 ms after the first", status: 503, before: true, probesAt500: 2, readyAtMount: false },
    { what: "still unanswered at mount: the gate takes it as its own, then its 200 starts the store", status: 200, before: false, probesAt500: 1, readyAtMount: false },
  ])("$what", async ({ status, before, probesAt500, readyAtMount }) => {
    vi.useFakeTimers();
    const logged = vi.spyOn(console, "log").mockImplementation(() => {});
    const { probes, answers } = stubProbes();
    sendFirstProbe();
    expect(probes).toHaveBeenCalledTimes(1);
    if (before) {
      answers[0](status);
      await settle();
    }
    const { initialize, container } = await mountShell();
    expect(probes).toHaveBeenCalledTimes(1);
    expect(initialize).toHaveBeenCalledTimes(readyAtMount ? 1 : 0);
    expect(container.textContent?.includes(shellTexts.starting)).toBe(!readyAtMount);
    if (!before) {
      answers[0](status);
      await settle();
      expect(initialize).toHaveBeenCalledTimes(1);
    }
    await act(async () => {
      await vi.advanceTimersByTimeAsync(kProbeIntervalMs);
    });
    expect(probes).toHaveBeenCalledTimes(probesAt500);
    expect(logged.mock.calls.filter(([line]) => line === kApiReadyLine)).toHaveLength(status === 200 ? 1 : 0);
  });

  it.each([
    { what: "before the first step falls due: the steps stay 500 ms from the first probe", mountAt: 300, sentAt: [0, 500, 1000, 1500, 2000] },
    { what: "after one step fell due: it goes out at mount, the next on time", mountAt: 700, sentAt: [0, 700, 1000, 1500, 2000] },
    { what: "after more than one: one probe at mount, no burst, the steps counting from it", mountAt: 1300, sentAt: [0, 1300, 1800] },
  ])("ProbesStepFromTheFirstProbeWhenTheGateMountsLate: $what", async ({ mountAt, sentAt }) => {
    vi.useFakeTimers();
    const start = performance.now();
    const times: number[] = [];
    vi.stubGlobal("fetch", async () => {
      times.push(performance.now() - start);
      return new Response("{}", { status: 503 });
    });
    sendFirstProbe();
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(mountAt);
    });
    await mountShell();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000 - mountAt);
    });
    expect(times).toEqual(sentAt);
  });

  it("is taken once: a gate mounted later probes for itself", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "log").mockImplementation(() => {});
    const { probes, answers } = stubProbes();
    sendFirstProbe();
    answers[0](200);
    await settle();
    await mountShell();
    act(() => unmount?.());
    const { initialize } = await mountShell();
    expect(initialize).not.toHaveBeenCalled();
    expect(probes).toHaveBeenCalledTimes(2);
  });
});

describe("EngineAbsentAtStartSaysSoAfterAWhile", () => {
  it("the waiting screen adds what may be wrong once the engine has been silent a while", () => {
    vi.useFakeTimers();
    try {
      const container = document.createElement("div");
      document.body.append(container);
      const root = createRoot(container);
      const state = { ...kInitialServiceReadyState, isShellEnvironment: true, isStarting: true };
      act(() => root.render(<WaitingScreen state={state} />));
      unmount = () => root.unmount();
      expect(container.textContent).toBe(shellTexts.starting);
      act(() => vi.advanceTimersByTime(kEngineHintAfterMs));
      expect(container.textContent).toBe(`${shellTexts.starting}${shellTexts.engineSilent}`);
    } finally {
      vi.useRealTimers();
    }
  });
});
