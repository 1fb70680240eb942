// The dashboard's first view of a long list in jsdom: how many cards each
// commit mounts (a Profiler around the page reads the grid at every commit),
// and that the grid ends with every card, in order, as the list goes on changing.
import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { DashboardPage } from "../../src/pages/dashboard/DashboardPage";
import { initialAppState, useAppStore } from "../../src/store/appStore";
import { binaryService, instanceOf, manifestOf, orchestratorStatus, stoppedStatus } from "../fake-engine/records";

const kServices = 30;
const service = (i: number) => instanceOf(binaryService(`svc-${String(i).padStart(2, "0")}`), stoppedStatus());

let container: HTMLDivElement;
let root: Root;
let cardsAtCommit: number[];

const grid = () => container.querySelector("[data-testid=service-grid]");
const cardNames = () => [...(grid()?.querySelectorAll(":scope > [data-slot=card]") ?? [])].map((card) => card.querySelector("bdi")?.textContent);

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  useAppStore.setState({
    services: Array.from({ length: kServices }, (_, i) => service(i)),
    orchestratorStatus: orchestratorStatus(),
    manifest: manifestOf("1", []),
  });
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  cardsAtCommit = [];
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  useAppStore.setState(initialAppState);
});

describe("a long list's first view", () => {
  it("LongListMountsAFewCardsPerCommit: no commit mounts more than a few cards, and the grid ends whole and in order", () => {
    act(() =>
      root.render(
        <Profiler id="dashboard" onRender={() => cardsAtCommit.push(cardNames().length)}>
          <DashboardPage onSettings={() => {}} />
        </Profiler>,
      ),
    );
    const mountedByCommit = cardsAtCommit.map((count, i) => count - (i === 0 ? 0 : cardsAtCommit[i - 1]));
    expect(Math.max(...mountedByCommit)).toBeLessThanOrEqual(12);
    expect(cardNames()).toEqual(Array.from({ length: kServices }, (_, i) => service(i).name));
    // Nothing holds a place any more.
    expect(grid()!.children).toHaveLength(kServices);
  });

  it("MountedListFollowsItsChanges: a service added after the grid is whole shows as a card", () => {
    act(() => root.render(<DashboardPage onSettings={() => {}} />));
    act(() => useAppStore.setState({ services: [...useAppStore.getState().services, service(kServices)] }));
    expect(cardNames()).toHaveLength(kServices + 1);
    expect(cardNames().at(-1)).toBe(service(kServices).name);
  });
});
