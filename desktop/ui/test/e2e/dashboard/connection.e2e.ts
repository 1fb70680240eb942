// The route "/" on the shell test page against the fake engine: the first
// set-up with the default manifest, the sync set-up redirect, and the
// connection screen through an outage under the page's clock.
import type { Page, Route } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { setupTexts } from "../../../src/components/sync/texts";
import { settingsTexts } from "../../../src/pages/settings/settingsTexts";
import { defaultManifestUrl } from "../../../src/config/settings";
import { autoInitialisationMessages as initTexts, connectionTexts as c, dashboardTexts } from "../../../src/pages/dashboard/dashboardTexts";
import { binaryService, engineTexts, manifestOf, type FakeEngine } from "../../fake-engine";
import { consoleLines, serveShellPage } from "../app-pages";
import { toastOf } from "./dashboard-pages";
import { pagePerTest } from "../support/suite";

const kPatience = { timeout: 15_000 };

let page: Page;
let engine: FakeEngine;
const pages = pagePerTest(serveShellPage, {}, (opened) => ({ page, engine } = opened));

// The clock belongs to the browser's context: a paused one would hold the next page's timers too.
// Resumed only where a test installed it: resuming installs one, at the epoch.
let clockInstalled = false;

afterEach(async () => {
  if (clockInstalled) await page.clock.resume();
  clockInstalled = false;
});

/** Holds the requests to one engine path until released; later routes are asked first. */
async function hold(path: string): Promise<() => void> {
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  await page.route(`http://127.0.0.1:7333${path}`, async (route: Route) => {
    if (route.request().method() !== "OPTIONS") await released;
    await route.fallback();
  });
  return release;
}

const posts = (path: string) => engine.requestsTo("POST", path);
const text = (value: string) => page.getByText(value, { exact: true });

describe("the first run", () => {
  beforeEach(() => {
    engine.sources[defaultManifestUrl] = manifestOf("1", [binaryService("web")]);
  });

  it("AutoInitialisationSkipsTheStartOfARunningEngine: the initialising form, one manifest post, no start, then the dashboard", async () => {
    const release = await hold("/api/manifest/url");
    const seen = consoleLines(page);
    await page.goto(`${pages.origin}/`);
    for (const line of [c.initializingTitle, c.initializingDescription, c.firstTime]) await text(line).waitFor();
    release();
    await toastOf(page, initTexts.done).waitFor();
    await text(dashboardTexts.subtitle).waitFor(kPatience);
    expect(posts("/api/manifest/url").map((r) => JSON.parse(r.body!))).toEqual([{ url: "https://downloads.test.invalid/brindle/manifests/quellmar.json" }]);
    expect(posts("/api/orchestrator/start")).toHaveLength(0);
    expect(await toastOf(page, initTexts.failed).count()).toBe(0);
    expect(seen.lines).toContain(initTexts.starting);
  });

  it("with the engine stopped: the start is posted after the manifest", async () => {
    engine.running = false;
    await page.goto(`${pages.origin}/`);
    await toastOf(page, initTexts.done).waitFor(kPatience);
    const order = engine.requests.filter((r) => r.method === "POST").map((r) => r.path);
    expect(order).toEqual(["/api/manifest/url", "/api/orchestrator/start"]);
  });

  it("a manifest URL answered 400: the failure once; Retry Now reloads and tries once more", async () => {
    engine.respond("POST", "/api/manifest/url", { status: 400, json: { error: "bad url" } });
    delete engine.sources[defaultManifestUrl];
    await page.goto(`${pages.origin}/`);
    await toastOf(page, initTexts.failed).waitFor(kPatience);
    expect(posts("/api/manifest/url")).toHaveLength(1);
    let loads = 0;
    page.on("load", () => loads++);
    await page.getByRole("button", { name: c.retryNow }).click();
    await expect.poll(() => posts("/api/manifest/url").length, kPatience).toBe(2);
    expect(loads).toBe(1);
  });
});

describe("a first run whose default manifest cannot be read", () => {
  it("FirstRunFailureLeavesAWayOut: the reason on the form, no spinner, Retry Now and the way to Settings", async () => {
    await page.goto(`${pages.origin}/`);
    const reason = `${engineTexts.fromUrlFailed}Network error: cannot read ${defaultManifestUrl}`;
    const form = page.locator("[data-slot=card]");
    await form.getByText(reason, { exact: true }).waitFor(kPatience);
    await form.getByText(initTexts.failed, { exact: true }).waitFor();
    expect(await page.getByTestId("connection-spinner").count()).toBe(0);
    expect(await page.getByRole("button", { name: c.retryNow }).isEnabled()).toBe(true);
    await page.getByRole("button", { name: c.openSettings }).click();
    await expect.poll(() => new URL(page.url()).pathname, kPatience).toBe("/settings");
    await page.locator("#manifest-url").waitFor();
  });
});

describe("no auto-initialisation", () => {
  it("while the manifest's answer is pending, though the status has come; then the held manifest shows the dashboard", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web")]));
    const release = await hold("/api/manifest");
    await page.goto(`${pages.origin}/`);
    await expect.poll(() => engine.requestsTo("GET", "/api/orchestrator/status").length).toBeGreaterThan(0);
    await text(c.initializingTitle).waitFor();
    release();
    await text(dashboardTexts.subtitle).waitFor(kPatience);
    expect(engine.requests.filter((r) => r.method === "POST")).toHaveLength(0);
  });

  it("for a manifest without services: the initialising form with Retry Now enabled", async () => {
    engine.storeManifest(manifestOf("1", []));
    await page.goto(`${pages.origin}/`);
    await text(c.initializingTitle).waitFor();
    await expect.poll(() => engine.requestsTo("GET", "/api/services/overrides").length).toBe(1);
    expect(await page.getByRole("button", { name: c.retryNow }).isEnabled()).toBe(true);
    expect(engine.requests.filter((r) => r.method === "POST")).toHaveLength(0);
  });
});

describe("the sync set-up", () => {
  it("a declared sync service without overrides sends / to /configure, again on each return", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web"), binaryService("tolvd")]));
    await page.goto(`${pages.origin}/`);
    const path = () => new URL(page.url()).pathname;
    await expect.poll(path, kPatience).toBe("/configure");
    // The set-up page drawn first: a return while its module still loads would race its navigation.
    await page.getByText(setupTexts.steps.login.title).first().waitFor(kPatience);
    await page.goBack();
    await expect.poll(path, kPatience).toBe("/configure");
    await page.goto(`${pages.origin}/`);
    await expect.poll(path, kPatience).toBe("/configure");
  });

  it("SyncSetUpIsNoTrap: Set Up Later and Escape lead to the dashboard, which then stays; Settings opens the settings", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web"), binaryService("tolvd")]));
    const path = () => new URL(page.url()).pathname;
    const ways: { what: string; leave: () => Promise<void>; to: string }[] = [
      { what: "Set Up Later", leave: () => page.getByRole("button", { name: setupTexts.skip }).click(), to: "/" },
      { what: "Escape", leave: () => page.keyboard.press("Escape"), to: "/" },
      { what: "Settings", leave: () => page.getByRole("button", { name: setupTexts.openSettings }).click(), to: "/settings" },
    ];
    for (const { what, leave, to } of ways) {
      await page.goto(`${pages.origin}/`);
      await expect.poll(path, kPatience).toBe("/configure");
      await page.getByText(setupTexts.steps.login.title).first().waitFor(kPatience);
      await leave();
      await expect.poll(path, { ...kPatience, message: `${what} leads to ${to}` }).toBe(to);
    }
    await page.getByRole("button", { name: settingsTexts.back }).click();
    await text(dashboardTexts.subtitle).waitFor(kPatience);
    expect(path()).toBe("/");
  });

  it("SyncRedirectFollowsTheManifest: a manifest without the sync service, posted meanwhile, sends /configure to /", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web"), binaryService("tolvd")]));
    await page.goto(`${pages.origin}/`);
    const path = () => new URL(page.url()).pathname;
    await expect.poll(path, kPatience).toBe("/configure");
    await page.getByText(setupTexts.steps.login.title).first().waitFor(kPatience);
    engine.storeManifest(manifestOf("2", [binaryService("web")]));
    // The page learns of it with its next read of the manifest: a reload of the set-up page.
    await page.reload();
    await expect.poll(path, kPatience).toBe("/");
    await text(dashboardTexts.subtitle).waitFor(kPatience);
  });

  it("SyncRedirectWaitsForTheOverrides: a stored key, read after the manifest, keeps / on the dashboard", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web"), binaryService("tolvd")]));
    engine.overrides = { tolvd: { env: { SYNC_KEY: "key" } } };
    const release = await hold("/api/services/overrides");
    await page.goto(`${pages.origin}/`);
    await text(dashboardTexts.subtitle).waitFor(kPatience);
    release();
    await expect.poll(() => engine.requestsTo("GET", "/api/services/overrides").length).toBe(1);
    await page.waitForTimeout(500);
    expect(new URL(page.url()).pathname).toBe("/");
  });
});

describe("a hung engine", () => {
  it("HungEngineShowsTheConnectionScreenWithinSeconds: the screen says since when the engine last answered, and leaves when it answers again", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web", { label: "Web" })]));
    await page.goto(`${pages.origin}/`);
    await text(dashboardTexts.subtitle).waitFor(kPatience);
    // Accepted and never answered, as by an engine stopped with SIGSTOP.
    const resumeStatus = await hold("/api/orchestrator/status");
    const resumeServices = await hold("/api/services");
    const resume = () => {
      resumeStatus();
      resumeServices();
    };
    const stoppedAt = Date.now();
    await text(c.reconnectingTitle).waitFor(kPatience);
    // The client alone would give up on the status after more than 100 s.
    expect(Date.now() - stoppedAt).toBeLessThan(30_000);
    const stale = page.getByText(/^No answer from the engine since /);
    await stale.waitFor();
    expect(await text(dashboardTexts.subtitle).count()).toBe(0);
    resume();
    await text(dashboardTexts.subtitle).waitFor({ timeout: 60_000 });
    expect(await stale.count()).toBe(0);
  });
});

describe("an outage", () => {
  it("CountdownStepsOncePerSecondBesideTheStore: counts the third retry down from 4 s, then gives up after the fifth with the error; Try Again reloads", async () => {
    // The start-up gate's probe gets through; every status read of the store is refused.
    engine.respond("GET", "/api/orchestrator/status", { status: 200, json: engine.status() });
    engine.respondAlways("GET", "/api/orchestrator/status", { refuse: true });
    // Time moves only by runFor.
    const start = Date.parse("2026-01-01T00:00:00Z");
    clockInstalled = true;
    await page.clock.install({ time: start });
    // A minute on: a loaded machine may let the installed clock pass a second first.
    await page.clock.pauseAt(start + 60_000);
    await page.goto(`${pages.origin}/`);
    const attempt3 = text(c.attempt(3, 5));
    // The refusals take real time; the clock moves the retries' delays.
    // Each status read is tried ten times 500 ms apart before the store counts a retry.
    const counting = async () => (await attempt3.isVisible()) && (await text(c.retryingIn(4)).isVisible());
    for (let i = 0; i < 300 && !(await counting()); i++) {
      await page.clock.runFor(500);
      await page.waitForTimeout(10);
    }
    await attempt3.waitFor();
    // The store's polls go on every 2 s, and each failed status read restarts the countdown with
    // the next retry: held from here, none fails while the screen counts down.
    const release = await hold("/api/orchestrator/status");
    const button = page.getByRole("button", { name: c.retrying });
    expect(await button.isDisabled()).toBe(true);
    expect(await page.getByTestId("retry-icon").getAttribute("class")).toContain("animate-spin");
    for (const seconds of [4, 3, 2, 1]) {
      // The last step's effects first: the screen sets its next one-second timer after it has drawn.
      await page.waitForTimeout(200);
      await text(c.retryingIn(seconds)).waitFor();
      await page.clock.runFor(1_000);
    }
    expect(c.retryingIn(1)).toBe("Retrying in 1 second...");
    await page.getByRole("button", { name: c.retryNow }).waitFor();
    release();
    const unavailable = text(c.unavailableTitle);
    for (let i = 0; i < 300 && !(await unavailable.isVisible()); i++) {
      await page.clock.runFor(500);
      await page.waitForTimeout(10);
    }
    await unavailable.waitFor();
    await text(c.errorDetails).waitFor();
    expect(await text("Network error").count()).toBe(1);
    // The reload's own timers run on the page's clock.
    await page.clock.resume();
    await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: c.tryAgain }).click()]);
  });
});
