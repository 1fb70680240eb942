// The start-up gate in Chromium against the fake engine, on the release
// build (and, under ui_asset_table_flows, over the compiled asset table):
// the wait inside the desktop shell, the store's start once the API has
// answered, and a plain browser that renders at once. The page clock drives
// the 500 ms probes and the store's 2 s polling.
import type { Page, Request } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";

import { dashboardTexts } from "../../src/pages/dashboard/dashboardTexts";
import { settingsTexts } from "../../src/pages/settings/settingsTexts";
import { shellTexts } from "../../src/shell/screens";
import { kApiReadyLine, kProbePath } from "../../src/shell/useServiceReady";
import { storeMessages } from "../../src/store/appStore";
import { binaryService, manifestOf, serveFakeEngine, type FakeEngine } from "../fake-engine";
import { consoleLines, markAsShell, serveRelease } from "./app-pages";
import { pagePerTest } from "./support/suite";

const kStart = new Date("2026-01-05T10:00:00Z").getTime();

let page: Page;
let engine: FakeEngine;
const pages = pagePerTest(serveRelease, {}, (opened) => ({ page, engine } = opened));

// Paused a minute on: the installed clock flows until then, and on a loaded
// machine a second may pass before the pause ("Cannot fast-forward to the past").
beforeEach(async () => {
  await page.clock.install({ time: kStart });
  await page.clock.pauseAt(kStart + 60_000);
});

const probes = () => engine.requestsTo("GET", kProbePath).length;
const listings = () => engine.requestsTo("GET", "/api/services").length;

/** Moves the page clock on by one step and waits for the request it starts. */
async function step(ms: number, count: () => number, expected: number): Promise<void> {
  await page.clock.runFor(ms);
  await expect.poll(count).toBe(expected);
}

describe("inside the desktop shell", () => {
  beforeEach(async () => {
    await markAsShell(page);
  });

  it("waits under the spinner while the engine answers 503 for 3 s, then shows / and polls every 2 s", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web")]));
    engine.respond("GET", kProbePath, ...Array.from({ length: 6 }, () => ({ status: 503 })));
    const seen = consoleLines(page);
    await page.goto(`${pages.origin}/`);

    await expect.poll(probes).toBe(1);
    const status = page.getByText(shellTexts.starting);
    for (let n = 2; n <= 6; n++) {
      await step(500, probes, n);
      expect(await status.isVisible()).toBe(true);
    }
    expect(await page.getByTestId("gate-spinner").isVisible()).toBe(true);
    expect(listings()).toBe(0);

    // The seventh probe, at 3 s, is answered 200.
    await page.clock.runFor(500);
    await page.getByText(dashboardTexts.subtitle).waitFor();
    expect(await status.count()).toBe(0);
    await expect.poll(() => seen.lines.filter((line) => line === kApiReadyLine).length).toBe(1);

    // The store's first fetches (its status request the eighth on that
    // path), then one status and one listing every 2 s.
    await expect.poll(listings).toBe(1);
    await expect.poll(probes).toBe(8);
    await expect.poll(() => engine.requestsTo("GET", "/api/services/overrides").length).toBe(1);
    expect(engine.requestsTo("GET", "/api/manifest")).toHaveLength(1);
    // The store polls only once all four answers are in: their arrival at
    // the engine is not enough on a loaded machine, where the clock's move
    // could come first.
    await page.getByRole("button", { name: dashboardTexts.viewManifest, disabled: false }).waitFor();
    await page.getByText("web", { exact: true }).first().waitFor();
    await expect.poll(() => seen.lines.includes(storeMessages.noOverrides)).toBe(true);
    for (let tick = 1; tick <= 2; tick++) {
      await step(2000, listings, 1 + tick);
      await expect.poll(probes).toBe(8 + tick);
    }
    expect(seen.lines.filter((line) => line === kApiReadyLine)).toHaveLength(1);
  });

  it.each([401, 500])("keeps the waiting screen while the engine answers %i", async (code) => {
    engine.respondAlways("GET", kProbePath, { status: code });
    await page.goto(`${pages.origin}/`);
    await expect.poll(probes).toBe(1);
    for (let n = 2; n <= 8; n++) await step(500, probes, n);
    expect(await page.getByText(shellTexts.starting).isVisible()).toBe(true);
    expect(await page.getByText(dashboardTexts.subtitle).count()).toBe(0);
    expect(listings()).toBe(0);
  });

  it("drops a probe whose answer never comes after 2 s while new probes go on every 500 ms, none held in the HTTP cache behind it", async () => {
    // The loopback server, whose answer head can stall; the page's routes go.
    await page.unrouteAll();
    const server = await serveFakeEngine(engine, 7333);
    try {
      engine.respond("GET", kProbePath, { stallHead: true });
      engine.respondAlways("GET", kProbePath, { status: 503 });
      const probeUrl = `http://127.0.0.1:7333${kProbePath}`;
      // The page may cancel the unread bodies of answered probes too; only the first's end counts here.
      let first: Request | undefined;
      let firstDropped = false;
      page.on("request", (request) => {
        if (request.url() === probeUrl) first ??= request;
      });
      page.on("requestfailed", (request) => {
        if (request === first) firstDropped = true;
      });
      await page.goto(`${pages.origin}/`);
      await expect.poll(probes).toBe(1);

      // Probes at 500, 1000 and 1500 ms while the first is pending.
      for (let n = 2; n <= 4; n++) await step(500, probes, n);
      expect(firstDropped).toBe(false);
      // At 2000 ms the fifth starts and the first is dropped.
      await step(500, probes, 5);
      await expect.poll(() => firstDropped).toBe(true);
      await step(500, probes, 6);
      expect(await page.getByText(shellTexts.starting).isVisible()).toBe(true);
    } finally {
      await server.close();
    }
  });
});

describe("in a plain browser", () => {
  it("renders at once with an empty store, which fills when the API answers", async () => {
    engine.storeManifest(manifestOf("7.1", [binaryService("web")]));
    engine.respond("GET", kProbePath, { status: 503 }, { status: 503 });
    await page.goto(`${pages.origin}/settings`);
    await page.getByText(settingsTexts.manifestSection).waitFor();
    expect(await page.getByText(shellTexts.starting).count()).toBe(0);
    expect(await page.getByText(settingsTexts.currentVersion).count()).toBe(0);
    await step(500, probes, 2);
    expect(listings()).toBe(0);
    // The third probe is answered 200.
    await page.clock.runFor(500);
    await expect.poll(listings).toBe(1);
    await page.getByText(settingsTexts.currentVersion).first().waitFor();
    expect(await page.locator("code", { hasText: "7.1" }).count()).toBe(1);
  });
});
