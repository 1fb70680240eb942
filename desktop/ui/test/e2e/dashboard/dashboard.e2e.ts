// The dashboard page on the shell test page against the fake engine: the
// order and filters of the grid, the summary line, the health check and the
// logs through a card, the raw sheets with their copies, and the refresh.
import type { Page } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { ServiceInstance } from "../../../src/api/types";
import { confirmationTexts, outcomeTexts, serviceCardTexts } from "../../../src/components/service-card/texts";
import { dashboardMessages, dashboardTexts as t, startDialogTexts } from "../../../src/pages/dashboard/dashboardTexts";
import { binaryService, manifestOf, runningStatus, staticService, stoppedStatus, type FakeEngine, type Scripted } from "../../fake-engine";
import { consoleLines, serveShellPage } from "../app-pages";
import { cardOf, chooseInCard, kDashboardPage, pick, toastOf, written } from "./dashboard-pages";
import { pagePerTest } from "../support/suite";

let page: Page;
let engine: FakeEngine;
const pages = pagePerTest(serveShellPage, kDashboardPage, (opened) => ({ page, engine } = opened));

// The clock belongs to the browser's context: a paused one would hold the next page's timers too.
// Resumed only where a test installed it: resuming installs one, at the epoch.
let clockInstalled = false;

afterEach(async () => {
  if (clockInstalled) await page.clock.resume();
  clockInstalled = false;
});

async function openDashboard(): Promise<void> {
  await page.goto(`${pages.origin}/`);
  await page.getByText(t.subtitle).waitFor();
}

const gridLabels = () => page.getByTestId("service-grid").locator(":scope > [data-slot=card] .text-lg").allTextContents();
// Hidden until hovered, so not by its role.
const hoverText = (testId: string) => page.getByTestId(testId).locator("[role=tooltip]").textContent();

function setHealth(instance: ServiceInstance, status: "healthy" | "unhealthy", extra: Record<string, unknown> = {}): void {
  instance.status.health = { ...instance.status.health, status, ...extra };
}

describe("the grid", () => {
  beforeEach(() => {
    engine.storeManifest(
      manifestOf("1", [
        binaryService("alpha", { label: "xalpha" }),
        staticService("zeta", 8080),
        binaryService("tolvd", { label: "Sync" }),
      ]),
    );
    engine.overrides = { tolvd: { env: { SYNC_KEY: "k" } } };
  });

  it("puts static services first, the sync card in its sorted place", async () => {
    await openDashboard();
    await expect.poll(gridLabels).toEqual(["zeta", "xalpha", "Sync"]);
  });

  it("searches labels inside words whatever the case, filters by type, and offers a way out of no match", async () => {
    await openDashboard();
    const search = page.getByPlaceholder(t.searchPlaceholder);
    await search.fill("ALP");
    await expect.poll(gridLabels).toEqual(["xalpha"]);
    await search.fill("");
    await pick(page, t.filterPlaceholder, "Webapps (Static)");
    await expect.poll(gridLabels).toEqual(["zeta"]);
    await pick(page, t.filterPlaceholder, "All Services");
    await search.fill("qq");
    await page.getByText(t.noMatch).waitFor();
    expect(await page.getByText(`${t.adjustSearch}"qq"`).count()).toBe(1);
    // NoMatchNamesTheFilterAsShown: the filter's label, not its internal value.
    await pick(page, t.filterPlaceholder, "Failed");
    await page.getByText(`${t.changeFilter}"Failed"`, { exact: true }).waitFor();
    await pick(page, t.filterPlaceholder, "Unhealthy");
    await page.getByText(`${t.changeFilter}"Unhealthy"`, { exact: true }).waitFor();
    expect(await page.getByText(`${t.changeFilter}"unhealthy"`, { exact: true }).count()).toBe(0);
    await pick(page, t.filterPlaceholder, "All Services");
    await page.getByRole("button", { name: t.clearSearch }).click();
    await expect.poll(gridLabels).toEqual(["zeta", "xalpha", "Sync"]);
  });
});

describe("the summary line", () => {
  const failures: { failed: number; hover: string }[] = [
    { failed: 1, hover: "1 service failed - check logs" },
    { failed: 2, hover: "2 services failed - check logs" },
  ];
  it.each(failures)("$failed failed: the count in red and '$hover'", async ({ failed, hover }) => {
    const names = ["a", "b", "c", "d"].slice(0, 2 + failed);
    engine.storeManifest(manifestOf("7", names.map((name) => binaryService(name))));
    engine.instances.forEach((instance, i) => {
      instance.status = i < 2 ? runningStatus(100 + i, null) : { ...stoppedStatus(), state: "Failed" };
    });
    await openDashboard();
    const services = page.getByTestId("summary-services");
    expect(await services.locator(":scope > span").innerText()).toBe(`2/${2 + failed} ${t.runningSuffix}`);
    expect(await page.getByTestId("summary-failed").locator(":scope > span").innerText()).toBe(t.failed(failed));
    expect(await hoverText("summary-failed")).toBe(hover);
  });

  it("counts the services whose engine health is healthy and shows the earliest next check", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("a"), binaryService("b"), binaryService("c")]));
    const soon = new Date(Date.now() + 60_000).toISOString();
    engine.instances.forEach((instance, i) => (instance.status = runningStatus(100 + i, null)));
    setHealth(engine.instances[0], "healthy", { next_check: new Date(Date.now() + 600_000).toISOString() });
    setHealth(engine.instances[1], "healthy", { next_check: soon });
    setHealth(engine.instances[2], "unhealthy", { status_reason: "down" });
    await openDashboard();
    const healthy = page.getByTestId("summary-healthy");
    expect(await healthy.locator(":scope > span").innerText()).toBe(`2 ${t.healthy}`);
    await healthy.hover();
    const box = healthy.getByRole("tooltip");
    expect(await box.innerText()).toContain("2 services reporting healthy");
    expect(await box.innerText()).toContain(t.nextHealthCheck);
    // The badge counts down to the earlier check: about a minute, not ten.
    expect(await box.locator("[data-slot=badge]").innerText()).toMatch(/^(1m|[1-5]?\ds)/);
  });

  it("names the overridden services and opens their sheet", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("a"), binaryService("b")]));
    engine.overrides = { a: { env: { X: "1" } }, b: { args: ["-v"] } };
    await openDashboard();
    const item = page.getByTestId("summary-overrides");
    expect(await item.locator(":scope > span").innerText()).toBe("Overrides (2)");
    expect(await hoverText("summary-overrides")).toBe("Service overrides for a, b - Click icon to view JSON");
    await page.getByRole("button", { name: t.viewOverrides }).click();
    const sheet = page.getByRole("dialog");
    await sheet.getByText(t.overridesHeading).waitFor();
    expect(await sheet.getByText("2 service(s) with overrides").count()).toBe(1);
  });

  it("ManifestFromAFilePathShowsNoHost: the item and its hover box name no host; the sheet shows the whole source", async () => {
    engine.storeManifest({ ...manifestOf("3", [binaryService("a")]), source: "/home/me/brindle.json" });
    await openDashboard();
    const item = page.getByTestId("summary-manifest");
    expect(await item.locator(":scope > span").allTextContents()).toEqual(["v3"]);
    expect(await hoverText("summary-manifest")).toBe("Manifest v3 - Click icon to view JSON");
    await page.getByRole("button", { name: t.viewManifest }).click();
    await page.getByRole("dialog").getByText("Manifest version 3 from /home/me/brindle.json").waitFor();
  });

  it("names the host of a manifest fetched from a web address", async () => {
    engine.storeManifest({ ...manifestOf("3", [binaryService("a")]), source: "https://downloads.test.invalid/m.json" });
    await openDashboard();
    expect(await page.getByTestId("summary-manifest").locator(":scope > span").allTextContents()).toEqual(["v3", "(downloads.test.invalid)"]);
    expect(await hoverText("summary-manifest")).toBe("Manifest v3 from downloads.test.invalid - Click icon to view JSON");
  });

  it("StoppedOrchestratorIsSaidAndOffersItsStart: STOPPED, no summary line, the cards, and the start beside the notice", async () => {
    engine.running = false;
    engine.storeManifest(manifestOf("1", [binaryService("a")]));
    await openDashboard();
    expect(await page.getByTestId("orchestrator-badge").innerText()).toBe(t.stopped);
    expect(await page.getByTestId("summary-line").count()).toBe(0);
    await expect.poll(gridLabels).toEqual(["a"]);
    expect(await page.getByTestId("orchestrator-stopped").getByText(t.stoppedNotice).count()).toBe(1);
    await page.getByTestId("orchestrator-stopped").getByRole("button", { name: t.startOrchestrator }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: startDialogTexts.confirm }).click();
    await expect.poll(() => page.getByTestId("orchestrator-badge").innerText()).toBe(t.running);
  });
});

describe("a card's health check", () => {
  beforeEach(() => {
    engine.storeManifest(manifestOf("1", [binaryService("svc")]));
    engine.instances[0].status = runningStatus(4242, null);
  });

  const outcomes: { what: string; prepare: () => void; toast: string }[] = [
    { what: "healthy", prepare: () => {}, toast: "Service 'svc' is healthy" },
    {
      what: "unhealthy with its reason",
      prepare: () => {
        engine.respond("POST", "/api/services/svc/healthcheck", { status: 200, json: { status: "unhealthy" } });
        setHealth(engine.instances[0], "unhealthy", { status_reason: "Request timed out" });
      },
      toast: "Service 'svc' is unhealthy: Request timed out",
    },
    {
      what: "an engine error",
      prepare: () => void engine.respond("POST", "/api/services/svc/healthcheck", { status: 500, json: { error: "probe failed" } }),
      toast: "Failed to check health for 'svc': Server error",
    },
  ];
  it.each(outcomes)("$what: '$toast'", async ({ prepare, toast }) => {
    await openDashboard();
    prepare();
    await chooseInCard(page, cardOf(page, "svc"), serviceCardTexts.checkHealth);
    await toastOf(page, toast).waitFor();
  });
});

describe("a card's start, stop and restart", () => {
  const kDownloadRefused =
    "Failed to start service 'missing': Network error: HTTP 404 Not Found from https://downloads.test.invalid/missing.tar.gz";
  beforeEach(() => {
    engine.storeManifest(manifestOf("1", [binaryService("missing", { label: "Missing" }), binaryService("web", { label: "Web" })]));
    engine.instances[1].status = runningStatus(4242, null);
  });

  async function confirmInCard(label: string, entry: string, confirm: string): Promise<void> {
    await chooseInCard(page, cardOf(page, label), entry);
    await page.getByRole("alertdialog").getByRole("button", { name: confirm }).click();
  }

  const refusals: { what: string; path: string; answer: Scripted; reason: string }[] = [
    { what: "a start whose download answers 404", path: "/api/services/missing/start", answer: { status: 422, json: { error: kDownloadRefused } }, reason: kDownloadRefused },
    { what: "a start while the orchestrator is stopped", path: "/api/services/missing/start", answer: { status: 409, json: { error: "Orchestrator is not running" } }, reason: "Orchestrator is not running" },
    { what: "a start to an engine that is gone", path: "/api/services/missing/start", answer: { refuse: true }, reason: "Failed to connect to the Brindle service" },
  ];
  it.each(refusals)("RefusedActionSaysWhy: $what, in a toast and on the card", async ({ path, answer, reason }) => {
    engine.respondAlways("POST", path, answer);
    await openDashboard();
    await confirmInCard("Missing", serviceCardTexts.start, confirmationTexts.start.confirm);
    const toast = toastOf(page, outcomeTexts.start.failed("Missing"));
    await toast.waitFor();
    expect(await toast.getByText(reason, { exact: true }).count()).toBe(1);
    expect(await cardOf(page, "Missing").getByTestId("action-failure").textContent()).toBe(reason);
  });

  it("ActionShowsItsProgressThenItsOutcome: Stopping… on the card until the engine lists the service stopped, then a success", async () => {
    // Taken, and the service still running: the stop is under way.
    engine.respondAlways("POST", "/api/services/web/stop", { status: 204 });
    await openDashboard();
    await confirmInCard("Web", serviceCardTexts.stop, confirmationTexts.stop.confirm);
    const card = cardOf(page, "Web");
    await card.getByText(outcomeTexts.stop.progress, { exact: true }).waitFor();
    expect(await toastOf(page, outcomeTexts.stop.done("Web")).count()).toBe(0);
    engine.instances[1].status = stoppedStatus();
    await toastOf(page, outcomeTexts.stop.done("Web")).waitFor();
    expect(await card.getByText(outcomeTexts.stop.progress, { exact: true }).count()).toBe(0);
  });
});

describe("the raw sheets and the refresh", () => {
  beforeEach(() => {
    engine.storeManifest(manifestOf("1", [binaryService("svc")]));
  });

  it("the manifest's Copy writes the held manifest indented by two and reads Copied for 2 s", async () => {
    clockInstalled = true;
    await page.clock.install();
    await openDashboard();
    await page.getByRole("button", { name: t.viewManifest }).click();
    const sheet = page.getByRole("dialog");
    // The clock stands still from here: only runFor moves it. The page's
    // clock runs on meanwhile, by whole seconds on a loaded machine: a
    // pause a second ahead could already lie in the past.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
    await sheet.getByRole("button", { name: t.copy }).click();
    await sheet.getByRole("button", { name: t.copied }).waitFor();
    expect(await written(page)).toEqual([JSON.stringify(engine.manifest, null, 2)]);
    await page.clock.runFor(1_900);
    expect(await sheet.getByRole("button", { name: t.copied }).count()).toBe(1);
    await page.clock.runFor(200);
    await sheet.getByRole("button", { name: t.copy, exact: true }).waitFor();
  });

  it("OverridesCopyToastWaitsForTheWrite: a refused write logs and shows no success toast", async () => {
    engine.overrides = { svc: { env: { A: "1" } } };
    const seen = consoleLines(page);
    await openDashboard();
    await page.evaluate(() => (window.clipboardProbe.deny = true));
    await page.getByRole("button", { name: t.viewOverrides }).click();
    await page.getByRole("dialog").getByRole("button", { name: t.copy }).click();
    await expect.poll(() => seen.errors.some((line) => line.startsWith(dashboardMessages.copyFailedLog))).toBe(true);
    expect(await toastOf(page, dashboardMessages.overridesCopied).count()).toBe(0);
    await page.evaluate(() => (window.clipboardProbe.deny = false));
    await page.getByRole("dialog").getByRole("button", { name: t.copy }).click();
    await toastOf(page, dashboardMessages.overridesCopied).waitFor();
  });

  it("RefreshShowsFailureWhenAReadFailed: with the status answering 500, 'Failed to refresh data'; else success", async () => {
    const seen = consoleLines(page);
    await openDashboard();
    await page.getByRole("button", { name: t.refreshAll }).click();
    await toastOf(page, dashboardMessages.refreshed).waitFor();
    engine.respondAlways("GET", "/api/orchestrator/status", { status: 500, json: { error: "boom" } });
    await page.getByRole("button", { name: t.refreshAll }).click();
    await toastOf(page, dashboardMessages.refreshFailed).waitFor();
    expect(seen.errors.some((line) => line.startsWith(dashboardMessages.refreshFailedLog))).toBe(true);
  });
});
