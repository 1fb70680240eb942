// An idle dashboard in jsdom against the fake engine: what a poll and a tick
// of the clock redraw. The cards' facts rows, their icons and menus count
// their redraws; a Profiler around the page counts every commit.
import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { DashboardPage } from "../../src/pages/dashboard/DashboardPage";
import { initialAppState, useAppStore } from "../../src/store/appStore";
import { binaryService, createFetchStub, FakeEngine, manifestOf, runningStatus } from "../fake-engine";

const drawn = vi.hoisted(() => ({ facts: [] as string[], menus: 0, icons: 0 }));

// The facts' icons: each draws a tree of SVG elements of its own.
vi.mock("lucide-react", async (importOriginal) => {
  const real = await importOriginal<typeof import("lucide-react")>();
  const { createElement, forwardRef } = await import("react");
  const counted = (Icon: typeof real.Clock) =>
    forwardRef<SVGSVGElement, Parameters<typeof real.Clock>[0]>((props, ref) => {
      drawn.icons++;
      return createElement(Icon, { ...props, ref });
    });
  return { ...real, Clock: counted(real.Clock), Heart: counted(real.Heart), Server: counted(real.Server) };
});

vi.mock("../../src/components/service-card/FactsRow", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/components/service-card/FactsRow")>();
  return {
    ...real,
    FactsRow: (props: Parameters<typeof real.FactsRow>[0]) => {
      drawn.facts.push(props.service.name);
      return real.FactsRow(props);
    },
  };
});

vi.mock("../../src/components/ui/dropdown-menu", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/components/ui/dropdown-menu")>();
  const { createElement } = await import("react");
  return {
    ...real,
    DropdownMenu: (props: Parameters<typeof real.DropdownMenu>[0]) => {
      drawn.menus++;
      return createElement(real.DropdownMenu, props);
    },
  };
});

const kNow = Date.parse("2025-03-10T12:00:00.000Z");
const ago = (s: number) => new Date(kNow - s * 1000).toISOString();
const inSeconds = (s: number) => new Date(kNow + s * 1000).toISOString();
const kNames = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"];

let engine: FakeEngine;
let container: HTMLDivElement;
let root: Root;
let commits = 0;

// The store's poll: both reads, as its interval runs them.
async function poll(): Promise<void> {
  const store = useAppStore.getState();
  await act(() => Promise.all([store.fetchOrchestratorStatus(false), store.fetchServices(false)]));
}

beforeEach(async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.useFakeTimers();
  vi.setSystemTime(kNow);
  engine = new FakeEngine();
  engine.storeManifest(manifestOf("1", kNames.map((name) => binaryService(name))));
  engine.instances.forEach((instance, i) => {
    instance.status = runningStatus(100 + i, null, ago(65 + i));
    instance.status.health = { ...instance.status.health, status: "healthy", next_check: inSeconds(600) };
  });
  vi.stubGlobal("fetch", createFetchStub(engine));
  const store = useAppStore.getState();
  await Promise.all([store.fetchOrchestratorStatus(), store.fetchServices(), store.fetchManifest()]);
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() =>
    root.render(
      <Profiler id="dashboard" onRender={() => commits++}>
        <DashboardPage onSettings={() => {}} />
      </Profiler>,
    ),
  );
  commits = 0;
  drawn.facts = [];
  drawn.menus = 0;
  drawn.icons = 0;
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  useAppStore.setState(initialAppState);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function runningTimes(): string[] {
  const facts = [...container.querySelectorAll("[data-slot=card] > .flex-wrap > div")].filter((fact) => fact.textContent?.startsWith("Up:"));
  return facts.map((fact) => fact.textContent ?? "");
}

describe("an idle dashboard", () => {
  it("IdlePollWithUnchangedDataRendersNothing: equal answers commit nothing", async () => {
    await poll();
    await poll();
    expect(commits).toBe(0);
    expect(drawn.facts).toEqual([]);
  });

  it("IdlePollRedrawsOnlyTheCardWhoseRecordChanged: a moved health check redraws that card's facts, no menu and no icon", async () => {
    const gamma = engine.instances.find((instance) => instance.name === "gamma")!;
    gamma.status.health = { ...gamma.status.health, last_check: ago(0), next_check: inSeconds(10) };
    await poll();
    expect(drawn.facts).toEqual(["gamma"]);
    expect(drawn.menus).toBe(0);
    expect(drawn.icons).toBe(0);
  });

  it("IdlePollWithAMovedCheckRedrawsNoFacts: a check that only moved its times redraws no card's facts, menu or icon", async () => {
    for (const instance of engine.instances) instance.status.health = { ...instance.status.health, last_check: ago(10) };
    await poll();
    drawn.facts = [];
    const gamma = engine.instances.find((instance) => instance.name === "gamma")!;
    gamma.status.health = { ...gamma.status.health, last_check: ago(0), next_check: inSeconds(10) };
    await poll();
    expect(useAppStore.getState().services.find((service) => service.name === "gamma")!.status.health.next_check).toBe(inSeconds(10));
    expect(drawn.facts).toEqual([]);
    expect(drawn.menus).toBe(0);
    expect(drawn.icons).toBe(0);
  });

  it("ChangedPollCarriesTheTick: the running times renew in the commit of a poll's changed record, on the one clock timer", async () => {
    const before = runningTimes();
    // Past the next whole second, with no timer run: only the poll's commit can renew the texts.
    vi.setSystemTime(kNow + 1_500);
    const gamma = engine.instances.find((instance) => instance.name === "gamma")!;
    gamma.status.health = { ...gamma.status.health, last_check: ago(0), next_check: inSeconds(10) };
    await poll();
    const after = runningTimes();
    after.forEach((text, i) => expect(text).not.toBe(before[i]));
    expect(vi.getTimerCount()).toBe(1);
  });

  it("IdleClockTickRendersNoComponent: one timer moves every running time, the engine's too, and nothing commits", () => {
    const before = runningTimes();
    const engineUptime = () => container.querySelector("[data-testid=summary-uptime]")?.textContent;
    const engineBefore = engineUptime();
    expect(before).toHaveLength(kNames.length);
    expect(vi.getTimerCount()).toBe(1);
    act(() => vi.advanceTimersByTime(1_000));
    const after = runningTimes();
    after.forEach((text, i) => expect(text).not.toBe(before[i]));
    expect(engineUptime()).not.toBe(engineBefore);
    expect(commits).toBe(0);
    expect(drawn.facts).toEqual([]);
  });
});
