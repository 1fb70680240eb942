// RootComponent's screens in jsdom, for a store start that fails (which the
// store's own fetches never do, so the Chromium flows cannot reach it).
import { createMemoryHistory, createRootRoute, createRouter, RouterProvider } from "@tanstack/react-router";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

import { RootComponent, kInitializationFailed, kStoreInitializationFailed } from "../../src/shell/RootComponent";
import { shellTexts } from "../../src/shell/screens";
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

async function mountRoot(): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.append(container);
  const router = createRouter({ routeTree: createRootRoute({ component: RootComponent }), history: createMemoryHistory() });
  const root = createRoot(container);
  await act(async () => root.render(<RouterProvider router={router} />));
  unmount = () => root.unmount();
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
