// The card's facts, title, boxes and busy guard in jsdom; its menus, dialogs
// and timers in Chromium (test/e2e/service-card.e2e.ts).
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";

import type { ServiceInstance, ServiceState, ServiceStatus } from "../../src/api/types";
import { AccessDialog } from "../../src/components/service-card/AccessDialog";
import { menuEntries, type MenuEntry, type OfferedActions } from "../../src/components/service-card/ActionsMenu";
import { LatestRecord, recordBox } from "../../src/components/service-card/latestRecord";
import { ServiceCard, type ServiceCardProps } from "../../src/components/service-card/ServiceCard";
import { ServiceJsonSheet } from "../../src/components/service-card/ServiceJsonSheet";
import { toast } from "sonner";

import { ApiError } from "../../src/api/client";
import { toastFailure } from "../../src/lib/failureToast";
import { accessTexts, outcomeTexts } from "../../src/components/service-card/texts";
import { useActionOutcome } from "../../src/components/service-card/useActionOutcome";
import { useBusyGuard } from "../../src/components/service-card/useBusyGuard";
import { binaryService, instanceOf, runningStatus, staticService, stoppedStatus } from "../fake-engine/records";

const kNow = Date.parse("2025-03-10T12:00:00.000Z");
const ago = (s: number) => new Date(kNow - s * 1000).toISOString();
const inSeconds = (s: number) => new Date(kNow + s * 1000).toISOString();

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  // React's act() warns outside a test environment that declares it.
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.useFakeTimers();
  vi.setSystemTime(kNow);
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});

function render(props: ServiceCardProps): void {
  act(() => root.render(<ServiceCard {...props} />));
}

/** The facts row's facts as their texts ("Port:8080"). */
function facts(): string[] {
  const row = container.querySelector("[data-slot=card] > .flex-wrap")!;
  return [...row.children].map((fact) => fact.textContent ?? "");
}

function fact(label: string): Element | undefined {
  const row = container.querySelector("[data-slot=card] > .flex-wrap")!;
  return [...row.children].find((f) => f.textContent?.startsWith(label));
}

function running(extra: Partial<ServiceStatus> = {}): ServiceStatus {
  return { ...runningStatus(4242, 8080, ago(65)), ...extra };
}

const web = (status: ServiceStatus = running(), extra = {}) => instanceOf(binaryService("web", { label: "Web", ...extra }), status);

function button(text: string): HTMLButtonElement | undefined {
  return [...container.querySelectorAll("button")].find((b) => b.textContent === text);
}

describe("facts", () => {
  const restarts = (count: number, attempts: number) =>
    web(running({ restart: { count, last_restart: null, next_eligible: null, consecutive_failures: 0 } }), {
      restart: { mode: "limited", attempts, delay: "15s", max_delay: "5m" },
    });
  const cases: { what: string; service: ServiceInstance; expected: string[] }[] = [
    { what: "a running binary service with a port", service: web(running(), { port: 8080 }), expected: ["Port:8080", "Health:Unknown", "Up:1m 5s", "PID:4242"] },
    { what: "no restarts", service: restarts(0, 3), expected: ["Health:Unknown", "Up:1m 5s", "PID:4242"] },
    { what: "2 restarts of 3", service: restarts(2, 3), expected: ["Health:Unknown", "Up:1m 5s", "PID:4242", "Restarts:2/3"] },
    { what: "2 restarts, attempts 0", service: restarts(2, 0), expected: ["Health:Unknown", "Up:1m 5s", "PID:4242", "Restarts:2"] },
    { what: "running without a start time", service: web(running({ started_at: null })), expected: ["Health:Unknown", "PID:4242"] },
    { what: "stopped", service: web(stoppedStatus()), expected: [] },
    { what: "pid 0", service: web(running({ pid: 0 })), expected: ["Health:Unknown", "Up:1m 5s"] },
    { what: "downloading", service: web({ ...stoppedStatus(), state: "Downloading" }), expected: ["Downloading binary..."] },
  ];
  it.each(cases)("$what", ({ service, expected }) => {
    render({ service });
    expect(facts()).toEqual(expected);
  });

  it("the count's denominator is muted", () => {
    render({ service: restarts(2, 3) });
    expect(fact("Restarts:")!.querySelector(".text-muted-foreground:last-child")!.textContent).toBe("/3");
  });

  it("the caller's extra facts come before the restarts, a hover box with their rows", () => {
    const icon = () => <svg />;
    render({
      service: restarts(1, 3),
      extraInfo: [{ icon, label: "Sync", value: "Healthy", tooltip: { title: "Sync details", items: [{ label: "Peers", value: "3" }] } }],
    });
    expect(facts().slice(-2)).toEqual(["Sync:HealthySync detailsPeers:3", "Restarts:1/3"]);
    expect(fact("Sync:")!.querySelector("[role=tooltip]")).not.toBeNull();
  });

  it("the uptime is renewed every second and goes when the service stops", () => {
    render({ service: web() });
    expect(fact("Up:")!.textContent).toBe("Up:1m 5s");
    act(() => vi.advanceTimersByTime(1000));
    expect(fact("Up:")!.textContent).toBe("Up:1m 6s");
    render({ service: web({ ...running(), state: "Stopping" }) });
    expect(fact("Up:")).toBeUndefined();
    expect(vi.getTimerCount()).toBe(0);
  });

  const health: { what: string; status: Record<string, unknown>; text: string; colour: string }[] = [
    { what: "the engine's healthy", status: { status: "healthy" }, text: "Healthy", colour: "text-green-700" },
    { what: "the engine's unhealthy", status: { status: "unhealthy", status_reason: "Request timed out" }, text: "Unhealthy: Request timed out", colour: "text-red-600" },
    { what: "the engine's unknown", status: { status: "unknown" }, text: "Unknown", colour: "text-gray-500" },
    { what: "{Unhealthy: ''}", status: { status: { Unhealthy: "" } }, text: "Unknown", colour: "text-gray-500" },
  ];
  it.each(health)("health: $what shows $text", ({ status, text, colour }) => {
    render({ service: web(running({ health: { ...running().health, ...status } as never })) });
    const healthFact = fact("Health:")!;
    expect(healthFact.textContent).toBe(`Health:${text}`);
    expect(healthFact.classList).toContain(colour);
    expect(healthFact.querySelector("svg")!.classList).toContain(colour);
  });

  const checked = (lastAgo: number, nextIn: number) => web(running({ health: { ...running().health, last_check: ago(lastAgo), next_check: inSeconds(nextIn) } }));
  const hover = (label: string) => act(() => void fact(label)!.dispatchEvent(new MouseEvent("mouseenter")));
  const box = () => fact("Health:")!.querySelector("[role=tooltip]");

  it("the next health check's hover box only when one is due, its countdown made as it shows", () => {
    render({ service: checked(0, 600) });
    expect(box()!.textContent).toBe("");
    hover("Health:");
    expect(box()!.textContent).toBe("Next health check:10m");
    render({ service: web() });
    expect(box()).toBeNull();
  });

  it("HoverTextsShowOnFocus: the health fact takes the focus, is described by its box and shows it while focused", () => {
    render({ service: checked(0, 600) });
    const healthFact = fact("Health:") as HTMLElement;
    expect(healthFact.tabIndex).toBe(0);
    expect(healthFact.getAttribute("aria-describedby")).toBe(box()!.id);
    act(() => healthFact.focus());
    expect(box()!.textContent).toBe("Next health check:10m");
    act(() => healthFact.blur());
    expect(box()!.textContent).toBe("");
  });

  it("MovedHealthCheckReachesTheShownCountdown: a record whose check alone moved renews the open box", () => {
    render({ service: checked(0, 600) });
    hover("Health:");
    render({ service: checked(0, 300) });
    expect(box()!.textContent).toBe("Next health check:5m");
  });

  it("MovedHealthCheckReachesTheRawRecord: the JSON sheet shows the times the card's facts were not redrawn for", () => {
    const [held, fresh] = [checked(10, 590), checked(0, 600)];
    act(() =>
      root.render(
        <LatestRecord.Provider value={recordBox(fresh)}>
          <ServiceJsonSheet service={held} open onOpenChange={() => {}} />
        </LatestRecord.Provider>,
      ),
    );
    const text = document.body.textContent ?? "";
    expect(text).toContain(fresh.status.health.next_check);
    expect(text).not.toContain(held.status.health.next_check);
  });
});

describe("FailedServiceSaysWhyOnTheCard", () => {
  // The crash-looper as the engine lists it between two runs: the exit, the PID and health of the run that is gone.
  const gone = (state: ServiceState, error_message: string | null) =>
    web({ ...running({ pid: 6001, health: { ...running().health, status: "healthy" } }), state, error_message });
  const cases: { what: string; service: ServiceInstance; facts: string[]; error?: string }[] = [
    { what: "failed with its exit", service: gone("Failed", "Exited with status 3 at 12:00:00"), facts: [], error: "Error: Exited with status 3 at 12:00:00" },
    { what: "failed download", service: gone("Failed", "Network error: HTTP 404 Not Found"), facts: [], error: "Error: Network error: HTTP 404 Not Found" },
    { what: "stopped with a stale PID", service: gone("Stopped", null), facts: [] },
    { what: "stopping keeps its process", service: gone("Stopping", null), facts: ["PID:6001"] },
    { what: "running", service: gone("Running", null), facts: ["Health:Healthy", "Up:1m 5s", "PID:6001"] },
  ];
  it.each(cases)("$what", ({ service, facts: expected, error }) => {
    render({ service });
    expect(facts()).toEqual(expected);
    expect(button("Show More")).toBeUndefined();
    const box = container.querySelector("[data-slot=card] > .rounded-md.border-red-200");
    expect(box?.textContent).toBe(error);
  });
});

describe("BidiControlsShowAsCodePoints", () => {
  const kControls = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
  afterEach(() => vi.restoreAllMocks());

  it("in the label, the name, the description and the engine's error: none reorders the card", () => {
    const service = web(
      { ...stoppedStatus(), state: "Failed", error_message: "Exited \u202Eedoc" },
      { label: "Invoice \u202Egnp.exe\u202C viewer", name: "inv\u2067oice", description: "\u200Fnotes" },
    );
    render({ service });
    const shown = container.textContent ?? "";
    expect(shown).not.toMatch(kControls);
    for (const text of ["Invoice [U+202E]gnp.exe[U+202C] viewer", "inv[U+2067]oice", "[U+200F]notes", "Exited [U+202E]edoc"]) {
      expect(shown).toContain(text);
    }
    expect(container.querySelector("[title]")!.getAttribute("title")).toBe("Invoice [U+202E]gnp.exe[U+202C] viewer");
  });

  it("in a failure's toast, title and reason", () => {
    const error = vi.spyOn(toast, "error");
    toastFailure(outcomeTexts.start.failed("a\u202Eb"), new ApiError(422, "Validation error", "x\u2066y", "/x"));
    expect(error).toHaveBeenCalledWith("Could not start a[U+202E]b", { description: "x[U+2066]y" });
  });
});

describe("title", () => {
  const site = (lanIp?: string, port = 3000) => ({ service: instanceOf(staticService("site", port, { label: "Site" }), running()), lanIp });
  const cases: { what: string; props: ServiceCardProps; button: boolean }[] = [
    { what: "a static service with a port and a LAN address", props: site("192.168.1.20"), button: true },
    { what: "a static service without a LAN address", props: site(undefined), button: false },
    { what: "a static service with port 0", props: site("192.168.1.20", 0), button: false },
    { what: "a binary service with a port", props: { service: web(running(), { port: 8080 }), lanIp: "192.168.1.20" }, button: false },
  ];
  it.each(cases)("$what: a button $button", ({ props, button: isButton }) => {
    render(props);
    const title = button(props.service.label);
    expect(title !== undefined).toBe(isButton);
    if (title) expect(title.title).toBe("Click to access Site");
  });

  it("the subtitle: the name, then a bullet and the description when there is one", () => {
    render({ service: web(running(), { description: "The public site" }) });
    expect(container.querySelector(".text-sm.text-muted-foreground")!.textContent).toBe("web • The public site");
    render({ service: web() });
    expect(container.querySelector(".text-sm.text-muted-foreground")!.textContent).toBe("web ");
  });

  const states: [ServiceState | "Paused", string][] = [
    ["Running", "bg-green-100"],
    ["Stopped", "bg-gray-100"],
    ["Failed", "bg-red-100"],
    ["Downloading", "bg-cyan-100"],
    ["Starting", "bg-blue-100"],
    ["Stopping", "bg-yellow-100"],
    ["Paused", "bg-gray-100"],
  ];
  it.each(states)("the state badge of %s: upper case, %s", (state, background) => {
    render({ service: web({ ...running(), state: state as ServiceState }) });
    const badge = container.querySelector("[data-slot=badge]")!;
    expect(badge.textContent).toBe(state.toUpperCase());
    expect(badge.classList).toContain(background);
  });
});

describe("expanded", () => {
  const failed = (extra: Partial<ServiceStatus> = {}) => web({ ...stoppedStatus(), state: "Failed", ...extra });
  const restartAt = { count: 0, last_restart: null, next_eligible: inSeconds(30), consecutive_failures: 1 };
  const failures = (next_check: string | null) => ({ status: "unhealthy" as const, consecutive_failures: 2, last_check: null, next_check });

  const cases: { what: string; service: ServiceInstance; showMore: boolean; boxes?: string[] }[] = [
    { what: "an error message alone", service: failed({ error_message: "exit status 1" }), showMore: false },
    {
      what: "failed with a restart scheduled",
      service: failed({ restart: restartAt, error_message: "exit status 1\nsegfault" }),
      showMore: true,
      boxes: ["Restart scheduled in30s", "Service failed: Automatic restart will be attempted", "Error: exit status 1\nsegfault"],
    },
    { what: "failed with no restart left", service: failed({ restart: { ...restartAt, count: 3 } }), showMore: false },
    { what: "failed health checks, none scheduled", service: web(running({ health: failures(null) })), showMore: true, boxes: ["Health check failures: 2"] },
    { what: "failed health checks, the next one scheduled", service: web(running({ health: failures(inSeconds(10)) })), showMore: false },
    { what: "error details", service: web({ ...running(), error_details: { code: 7 } } as ServiceStatus), showMore: true, boxes: [] },
  ];
  it.each(cases)("$what", ({ service, showMore, boxes }) => {
    render({ service });
    expect(button("Show More") !== undefined).toBe(showMore);
    if (!showMore) return;
    act(() => button("Show More")!.click());
    const shown = [...container.querySelectorAll("[data-slot=card] > :is(.text-orange-600, .rounded-md)")].map((b) => b.textContent);
    expect(shown).toEqual(boxes);
    act(() => button("Show Less")!.click());
    expect(button("Show More")).toBeDefined();
  });
});

describe("bad input", () => {
  const web = instanceOf(binaryService("web"), runningStatus(1, null));
  const cases: { what: string; drop: (r: Record<string, any>) => void; expected: string[] }[] = [
    { what: "no status", drop: (r) => delete r.status, expected: [] },
    { what: "no health", drop: (r) => delete r.status.health, expected: ["Up:0s", "PID:1"] },
    { what: "no restart record", drop: (r) => delete r.status.restart, expected: ["Health:Unknown", "Up:0s", "PID:1"] },
    { what: "no restart policy", drop: (r) => delete r.restart, expected: ["Health:Unknown", "Up:0s", "PID:1"] },
    { what: "an unreadable start time", drop: (r) => (r.status.started_at = "garbage"), expected: ["Health:Unknown", "Up:N/A", "PID:1"] },
  ];
  it.each(cases)("$what renders", ({ drop, expected }) => {
    const record = structuredClone(web) as Record<string, any>;
    record.status.started_at = new Date(kNow).toISOString();
    drop(record);
    render({ service: record as ServiceInstance });
    expect(facts()).toEqual(expected);
  });
});

describe("menu entries", () => {
  const all: OfferedActions = { start: true, stop: true, restart: true, checkHealth: true, viewLogs: true };
  const kinds = (entries: MenuEntry[]) => entries.map((e) => e.kind);
  const cases: { state: string; offered?: OfferedActions; custom?: number; expected: string[] }[] = [
    { state: "Starting", expected: ["viewLogs", "viewJson"] },
    { state: "Stopping", expected: ["viewLogs", "viewJson"] },
    { state: "Downloading", expected: ["viewLogs", "viewJson"] },
    { state: "Downloading", custom: 1, expected: ["custom", "separator", "viewLogs", "viewJson"] },
    { state: "Failed", expected: ["start", "separator", "viewLogs", "viewJson"] },
    { state: "Stopped", expected: ["start", "separator", "viewLogs", "viewJson"] },
    { state: "Running", expected: ["stop", "restart", "checkHealth", "separator", "viewLogs", "viewJson"] },
    { state: "Running", custom: 2, expected: ["stop", "restart", "checkHealth", "custom", "custom", "separator", "viewLogs", "viewJson"] },
    { state: "Running", offered: { ...all, stop: false, viewLogs: false }, expected: ["restart", "checkHealth", "separator", "viewJson"] },
  ];
  it.each(cases)("$state: $expected", ({ state, offered = all, custom = 0, expected }) => {
    expect(kinds(menuEntries(state, offered, custom))).toEqual(expected);
  });
});

describe("busy guard", () => {
  it("drops a second action while the first is awaited, and takes one again after it failed", async () => {
    let guard!: ReturnType<typeof useBusyGuard>;
    function Probe() {
      guard = useBusyGuard();
      return <span>{String(guard.busy)}</span>;
    }
    act(() => root.render(<Probe />));
    let finish!: (error?: Error) => void;
    const first = vi.fn(() => new Promise<void>((resolve, reject) => (finish = (error) => (error ? reject(error) : resolve()))));
    const second = vi.fn(async () => {});

    let running!: Promise<void>;
    act(() => {
      running = guard.run(first);
      void guard.run(second);
    });
    expect(container.textContent).toBe("true");
    expect(second).not.toHaveBeenCalled();

    finish(new Error("refused"));
    await act(() => running.catch(() => {}));
    expect(container.textContent).toBe("false");
    await act(() => guard.run(second));
    expect(second).toHaveBeenCalledOnce();
  });
});

describe("the access dialog", () => {
  const addresses: { lanIp: string; offersNetwork: boolean }[] = [
    { lanIp: "192.168.1.20", offersNetwork: true },
    { lanIp: "10.0.0.7", offersNetwork: true },
    { lanIp: "127.0.0.1", offersNetwork: false },
    { lanIp: "127.1.2.3", offersNetwork: false },
    { lanIp: "::1", offersNetwork: false },
    { lanIp: "localhost", offersNetwork: false },
  ];
  it.each(addresses)("LoopbackIsNeverOfferedAsNetworkAccess: $lanIp", ({ lanIp, offersNetwork }) => {
    act(() =>
      root.render(<AccessDialog open onOpenChange={() => {}} label="Site" lanIp={lanIp} port={3000} openUrl={async () => {}} onOpened={() => {}} />),
    );
    const dialog = document.querySelector("[role=alertdialog]")!;
    const texts = [...dialog.querySelectorAll("button, div")].map((element) => element.textContent);
    expect(texts.includes(accessTexts.networkHeading)).toBe(offersNetwork);
    expect(texts.includes(accessTexts.openNetwork)).toBe(offersNetwork);
    expect(dialog.textContent).toContain(accessTexts.localAddress(3000));
  });

  // The site's server holds 0.0.0.0:PORT; "localhost" tried [::1]:PORT first, where anyone else could answer.
  it("OpenLocalhostOpensTheSitesBoundAddressNotAName", async () => {
    const opened: string[] = [];
    const openUrl = async (url: string) => void opened.push(url);
    act(() =>
      root.render(<AccessDialog open onOpenChange={() => {}} label="Site" lanIp="192.168.1.20" port={3000} openUrl={openUrl} onOpened={() => {}} />),
    );
    const dialog = document.querySelector("[role=alertdialog]")!;
    const local = [...dialog.querySelectorAll("button")].find((element) => element.textContent === accessTexts.openLocal)!;
    await act(async () => local.click());
    expect(opened).toEqual(["http://127.0.0.1:3000"]);
    expect([...dialog.querySelectorAll("code")].map((element) => element.textContent)).toEqual(["http://192.168.1.20:3000", "http://127.0.0.1:3000"]);
  });
});

// jsdom lays nothing out: a test says which cards are in view. The cards share one observer, made by
// the first card observed, so the stand-in keeps its report and lists what each test observes.
const observer = { observed: [] as Element[], report: (() => {}) as IntersectionObserverCallback };
function stubObserver(): Element[] {
  observer.observed = [];
  vi.stubGlobal(
    "IntersectionObserver",
    class {
      constructor(callback: IntersectionObserverCallback) {
        observer.report = callback;
      }
      observe = (element: Element) => observer.observed.push(element);
      unobserve() {}
      disconnect() {}
    },
  );
  return observer.observed;
}

describe("the cards' clock", () => {
  it("IdleCardsShareOneSecondClock: 20 running cards with health countdowns keep one timer, and their times still move", () => {
    const services = Array.from({ length: 20 }, (_, i) =>
      web(running({ health: { ...running().health, status: "healthy", next_check: inSeconds(600) } }), { name: `web-${i}`, label: `Web ${i}` }),
    );
    act(() => root.render(<>{services.map((service) => <ServiceCard key={service.name} service={service} />)}</>));
    expect(vi.getTimerCount()).toBe(1);
    const uptime = () => fact("Up:")?.textContent;
    const before = uptime();
    act(() => vi.advanceTimersByTime(1_000));
    expect(uptime()).not.toBe(before);
    act(() => root.render(<></>));
    expect(vi.getTimerCount()).toBe(0);
  });

  it("IdleOffScreenCardsStandStill: a card scrolled away stops its running time and reads it afresh when back", () => {
    const observed = stubObserver();
    try {
      const services = ["near", "far"].map((name) => web(running(), { name, label: name }));
      act(() => root.render(<>{services.map((service) => <ServiceCard key={service.name} service={service} />)}</>));
      const [near, far] = observed;
      const report = observer.report;
      const inView = (element: Element, isIntersecting: boolean) => ({ target: element, isIntersecting }) as IntersectionObserverEntry;
      act(() => report([inView(near, true), inView(far, false)], {} as IntersectionObserver));
      const uptimes = () => observed.map((card) => [...card.querySelectorAll(".flex-wrap > div")].find((f) => f.textContent?.startsWith("Up:"))?.textContent);
      const before = uptimes();
      act(() => vi.advanceTimersByTime(1_000));
      expect(uptimes()[0]).not.toBe(before[0]);
      expect(uptimes()[1]).toBe(before[1]);
      act(() => report([inView(far, true)], {} as IntersectionObserver));
      expect(uptimes()[1]).toBe(uptimes()[0]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  // Counted on screen until then, every card of a long list was laid out at once and most redrawn by the report.
  it("CardsWaitOffScreenForTheObserversFirstReport: the browser may skip each card's layout until the report lifts it from those in view", () => {
    const observed = stubObserver();
    try {
      const services = ["near", "far"].map((name) => web(running(), { name, label: name }));
      act(() => root.render(<>{services.map((service) => <ServiceCard key={service.name} service={service} />)}</>));
      const report = observer.report;
      const skippable = () => observed.map((card) => card.className.includes("[content-visibility:auto]"));
      expect(skippable()).toEqual([true, true]);
      const [near, far] = observed;
      const inView = (element: Element, isIntersecting: boolean) => ({ target: element, isIntersecting }) as IntersectionObserverEntry;
      act(() => report([inView(near, true), inView(far, false)], {} as IntersectionObserver));
      expect(skippable()).toEqual([false, true]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("an action's outcome", () => {
  type Outcome = ReturnType<typeof useActionOutcome>;
  let outcome!: Outcome;
  function Probe({ service }: { service: ServiceInstance }) {
    const { run } = useBusyGuard();
    outcome = useActionOutcome(service, run);
    return null;
  }
  const show = (service: ServiceInstance) => act(() => root.render(<Probe service={service} />));
  let success: MockInstance<typeof toast.success>;
  let failure: MockInstance<typeof toast.error>;
  beforeEach(() => {
    success = vi.spyOn(toast, "success");
    failure = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  const kRefusal = "Failed to start service 'missing': HTTP 404 Not Found from https://downloads.test.invalid/missing.tar.gz";
  const refused: { what: string; error: unknown; reason: string }[] = [
    { what: "422 with the engine's reason", error: new ApiError(422, "Validation error", kRefusal, "/api/services/web/start"), reason: kRefusal },
    { what: "409 while the orchestrator is stopped", error: new ApiError(409, "Conflict", "Orchestrator is not running", "/x"), reason: "Orchestrator is not running" },
    { what: "an engine that is gone", error: new ApiError(0, "Network error", "Failed to connect to the Brindle service", "/x"), reason: "Failed to connect to the Brindle service" },
  ];
  it.each(refused)("RefusedActionSaysWhy: $what", async ({ error, reason }) => {
    show(web(stoppedStatus()));
    await act(() => outcome.perform("start", () => Promise.reject(error)));
    expect(outcome.failure).toBe(reason);
    expect(outcome.progress).toBeNull();
    expect(failure).toHaveBeenCalledWith(outcomeTexts.start.failed("Web"), { description: reason });
    expect(success).not.toHaveBeenCalled();
  });

  it("ActionShowsItsProgressThenItsOutcome: a stop stays in progress through Stopping and ends in a success at Stopped", async () => {
    show(web());
    await act(() => outcome.perform("stop", async () => {}));
    expect(outcome.progress).toBe("stop");
    show(web({ ...running(), state: "Stopping" }));
    expect(outcome.progress).toBe("stop");
    expect(success).not.toHaveBeenCalled();
    show(web(stoppedStatus()));
    expect(outcome.progress).toBeNull();
    expect(success).toHaveBeenCalledWith(outcomeTexts.stop.done("Web"));
    expect(outcome.failure).toBeNull();
  });

  it("ActionShowsItsProgressThenItsOutcome: a restart is done only when the service runs again with a new start", async () => {
    show(web());
    await act(() => outcome.perform("restart", async () => {}));
    show(web());
    expect(outcome.progress).toBe("restart");
    show(web(running({ started_at: ago(0) })));
    expect(outcome.progress).toBeNull();
    expect(success).toHaveBeenCalledWith(outcomeTexts.restart.done("Web"));
  });

  it("ActionShowsItsProgressThenItsOutcome: a start the engine took that ends Failed says the engine's reason", async () => {
    show(web(stoppedStatus()));
    await act(() => outcome.perform("start", async () => {}));
    expect(outcome.progress).toBe("start");
    show(web({ ...stoppedStatus(), state: "Failed", error_message: "Exited with status 3" }));
    expect(outcome.progress).toBeNull();
    expect(outcome.failure).toBe("Exited with status 3");
    expect(failure).toHaveBeenCalledWith(outcomeTexts.start.failed("Web"), { description: "Exited with status 3" });
    await act(() => outcome.perform("start", async () => {}));
    expect(outcome.failure).toBeNull();
  });
});
