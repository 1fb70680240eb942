// The settings page on the shell test page (the test build's settings)
// against the fake engine: the URL field and its checks, the controls that
// the polled engine status enables, the dialogs' texts, the update with its
// restart, the resets and the navigation.
import type { Locator, Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";

import { defaultManifestUrl } from "../../src/config/settings";
import { connectionTexts, dashboardTexts } from "../../src/pages/dashboard/dashboardTexts";
import { actionTexts, settingsTexts as t } from "../../src/pages/settings/settingsTexts";
import { binaryService, engineTexts, manifestOf, orchestratorStatus, runningStatus, type FakeEngine } from "../fake-engine";
import { consoleLines, serveShellPage } from "./app-pages";
import { pagePerTest } from "./support/suite";

const kOtherUrl = "https://downloads.test.invalid/brindle/manifests/other.json";

let page: Page;
let engine: FakeEngine;
const pages = pagePerTest(serveShellPage, {}, (opened) => ({ page, engine } = opened));

beforeEach(() => {
  engine.running = false;
});

const field = () => page.locator("#manifest-url");
const button = (name: string) => page.getByRole("button", { name, exact: true });
const dialog = () => page.getByRole("alertdialog");
const toastTexts = () => page.locator("[data-sonner-toast]").allTextContents();
/** Each toast as its title and its description. */
const toastParts = () =>
  page.locator("[data-sonner-toast]").evaluateAll((toasts) =>
    toasts.map((toast) => [toast.querySelector("[data-title]")?.textContent ?? "", toast.querySelector("[data-description]")?.textContent ?? ""]),
  );

async function openSettings(): Promise<void> {
  await page.goto(`${pages.origin}/settings`);
  await page.getByText(t.manifestSection).waitFor();
  // The store's first fetches have been written once the loading layout is gone.
  await expect.poll(() => engine.requestsTo("GET", "/api/services/overrides").length).toBe(1);
}

async function disabled(locator: Locator): Promise<boolean> {
  return locator.isDisabled();
}

describe("the manifest URL", () => {
  it("starts with the default URL and no reset button; the held source disables the update", async () => {
    engine.storeManifest({ ...manifestOf("4.2", [binaryService("web")]), source: defaultManifestUrl });
    await openSettings();
    expect(defaultManifestUrl).toBe("https://downloads.test.invalid/brindle/manifests/quellmar.json");
    expect(await field().inputValue()).toBe(defaultManifestUrl);
    expect(await field().getAttribute("placeholder")).toBe("https://downloads.test.invalid/brindle/manifests/...");
    expect(await button(t.resetUrl).count()).toBe(0);
    await page.getByText(t.sameSourceHint).waitFor();
    expect(await disabled(button(t.updateManifest))).toBe(true);
    expect(await page.locator("code", { hasText: "4.2" }).count()).toBe(1);

    // Spaces around it make another text: enabled, and the reset button shows.
    await field().fill(`  ${defaultManifestUrl} `);
    expect(await disabled(button(t.updateManifest))).toBe(false);
    expect(await page.getByText(t.sameSourceHint).count()).toBe(0);
    await button(t.resetUrl).click();
    expect(await field().inputValue()).toBe(defaultManifestUrl);
    expect(await button(t.resetUrl).count()).toBe(0);
  });

  it("ManifestFieldShowsTheEnginesSource: the held manifest's source, the default only when none is held", async () => {
    engine.storeManifest({ ...manifestOf("4.2", [binaryService("web")]), source: kOtherUrl });
    await openSettings();
    await expect.poll(() => field().inputValue()).toBe(kOtherUrl);
    await page.getByText(t.sameSourceHint).waitFor();
    await button(t.resetUrl).click();
    expect(await field().inputValue()).toBe(defaultManifestUrl);
  });

  it("sends nothing for a field of spaces, and Enter in the field opens nothing", async () => {
    await openSettings();
    await field().fill("   ");
    expect(await disabled(button(t.updateManifest))).toBe(true);
    await field().fill(kOtherUrl);
    await field().press("Enter");
    await page.waitForTimeout(300);
    expect(await dialog().count()).toBe(0);
    expect(engine.requestsTo("POST", "/api/manifest/url")).toEqual([]);
  });

  it("sends the URL trimmed and reports the update", async () => {
    engine.sources[kOtherUrl] = manifestOf("5", [binaryService("web")]);
    await openSettings();
    await field().fill(`  ${kOtherUrl}  `);
    await button(t.updateManifest).click();
    expect(await dialog().getByText(`  ${kOtherUrl}  `, { exact: false }).count()).toBe(1);
    await dialog().getByRole("button", { name: t.updateManifest }).click();
    await expect.poll(toastTexts).toEqual([t.manifestUpdated]);
    expect(engine.requestsTo("POST", "/api/manifest/url").map((r) => JSON.parse(r.body!))).toEqual([{ url: kOtherUrl }]);
    expect(engine.requestsTo("POST", "/api/orchestrator/stop")).toEqual([]);
    // The field keeps its text; the held manifest's source is now the trimmed URL.
    expect(await field().inputValue()).toBe(`  ${kOtherUrl}  `);
    await field().fill(kOtherUrl);
    await page.getByText(t.sameSourceHint).waitFor();
  });

  it("restarts the engine after an update confirmed while the polled status turned running", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web")]));
    engine.sources[kOtherUrl] = manifestOf("2", [binaryService("web")]);
    await openSettings();
    await field().fill(kOtherUrl);
    await button(t.updateManifest).click();
    expect(await dialog().getByText(t.updateRestartNote).count()).toBe(0);

    engine.running = true;
    await dialog().getByText(t.updateRestartNote).waitFor({ timeout: 10_000 });
    const sent = engine.requests.length;
    await dialog().getByRole("button", { name: t.updateManifest }).click();
    await expect.poll(toastTexts, { timeout: 10_000 }).toEqual([t.restarted, t.restarting, t.manifestUpdated]);
    const posts = engine.requests.slice(sent).filter((r) => r.method === "POST");
    expect(posts.map((r) => [r.path, r.body === null ? null : JSON.parse(r.body)])).toEqual([
      ["/api/manifest/url", { url: kOtherUrl }],
      ["/api/orchestrator/stop", null],
      ["/api/orchestrator/start", null],
    ]);
  });

  it("ErrorToastKeepsTheEnginesReason: Failed to update manifest, with the engine's text as its description", async () => {
    const seen = consoleLines(page);
    await openSettings();
    await field().fill(kOtherUrl);
    await button(t.updateManifest).click();
    await dialog().getByRole("button", { name: t.updateManifest }).click();
    await expect.poll(toastParts).toEqual([[t.updateFailed, `${engineTexts.fromUrlFailed}Network error: cannot read ${kOtherUrl}`]]);
    expect(seen.errors.some((line) => line.startsWith(t.updateFailedLog))).toBe(true);
    expect(await field().inputValue()).toBe(kOtherUrl);
    expect(await disabled(field())).toBe(false);
    // UpdateFailureStaysOnThePage: the reason outlives the toast.
    expect(await page.getByTestId("update-failure").textContent()).toBe(
      t.updateFailedReason(`${engineTexts.fromUrlFailed}Network error: cannot read ${kOtherUrl}`),
    );
  });
});

describe("the orchestrator controls", () => {
  it("UpdateWhileRunningIsOffered: the resets are disabled while running, with their hint, and the stop dialog's counts", async () => {
    engine.running = true;
    engine.storeManifest(manifestOf("1", [binaryService("a"), binaryService("b"), binaryService("c")]));
    engine.instances[0].status = runningStatus(10, null);
    engine.instances[1].status = runningStatus(11, null);
    await openSettings();
    await field().fill(kOtherUrl);
    // The update restarts the running engine after it: its dialog says so.
    expect(await disabled(button(t.updateManifest))).toBe(false);
    await button(t.updateManifest).click();
    await dialog().getByText(t.updateRestartNote).waitFor();
    await dialog().getByRole("button", { name: t.cancel }).click();
    await dialog().waitFor({ state: "detached" });
    await page.getByText(t.resetsNeedStop).waitFor();
    for (const name of [t.resetCache, t.resetDatabase, t.resetAllData]) expect(await disabled(button(name))).toBe(true);
    expect(await button(t.startOrchestrator).count()).toBe(0);

    await button(t.stopOrchestrator).click();
    await dialog().getByText(t.stopBody(3, 2)).waitFor();
    expect(t.stopBody(3, 2)).toBe(
      "All 3 services (2 currently running) will be terminated. This action cannot be undone automatically.",
    );
    await dialog().getByRole("button", { name: t.stopOrchestrator }).click();
    await expect.poll(toastTexts).toEqual([actionTexts.stop.success]);
    // The store's follow-up status fetch turns the controls.
    await button(t.startOrchestrator).waitFor();
    for (const name of [t.resetCache, t.resetDatabase, t.resetAllData]) expect(await disabled(button(name))).toBe(false);
  });

  it("NoServicesMeansNoTerminationWarning: a status without its counts stops only the orchestrator", async () => {
    const status = orchestratorStatus({ status: "running" }) as unknown as { reconciler: Record<string, unknown> };
    delete status.reconciler.services_total;
    delete status.reconciler.services_running;
    engine.respondAlways("GET", "/api/orchestrator/status", { json: status });
    await openSettings();
    await button(t.stopOrchestrator).click();
    await dialog().getByText(t.stopBodyNoServices).waitFor();
  });

  it("offers Start Orchestrator without an engine status", async () => {
    engine.respondAlways("GET", "/api/orchestrator/status", { status: 500, json: { error: "boom" } });
    await page.goto(`${pages.origin}/settings`);
    // The gate never opens, and the page, outside the shell, shows what it has.
    await button(t.startOrchestrator).waitFor();
    for (const name of [t.resetCache, t.resetDatabase, t.resetAllData]) expect(await disabled(button(name))).toBe(false);
  });

  it("Cancel only closes a dialog; a confirmed one runs its action and reports its success", async () => {
    await openSettings();
    await button(t.resetDatabase).click();
    await dialog().getByText(t.resetDatabaseWarning).waitFor();
    await dialog().getByRole("button", { name: t.cancel }).click();
    await dialog().waitFor({ state: "detached" });
    expect(engine.requests.filter((r) => r.method === "POST")).toEqual([]);

    // In this order: the resets while stopped, then the start that disables them.
    const confirmed = [
      { opener: t.resetCache, title: t.resetCacheTitle, path: "/api/orchestrator/reset_cache", notice: actionTexts.resetCache.success },
      { opener: t.resetAllData, title: t.resetDataTitle, path: "/api/orchestrator/reset_data", notice: actionTexts.resetData.success },
      { opener: t.startOrchestrator, title: t.startTitle, path: "/api/orchestrator/start", notice: actionTexts.start.success },
    ];
    const notices: string[] = [];
    for (const { opener, title, path, notice } of confirmed) {
      await button(opener).click();
      await dialog().getByText(title).waitFor();
      await dialog().getByRole("button", { name: opener }).click();
      notices.unshift(notice);
      await expect.poll(toastTexts).toEqual(notices);
      expect(engine.requestsTo("POST", path)).toHaveLength(1);
    }
    await button(t.stopOrchestrator).waitFor();
  });

  it("shows Failed to reset database when the engine answers 409, with the engine's reason; markup in it stays text", async () => {
    const reason = `${engineTexts.resetWhileRunning("database")} <b>x</b>`;
    engine.respond("POST", "/api/orchestrator/reset_database", { status: 409, json: { error: reason } });
    const seen = consoleLines(page);
    await openSettings();
    await button(t.resetDatabase).click();
    await dialog().getByRole("button", { name: t.resetDatabase }).click();
    await expect.poll(toastParts).toEqual([[actionTexts.resetDatabase.failure, reason]]);
    expect(await page.locator("[data-sonner-toast] b").count()).toBe(0);
    expect(seen.errors.some((line) => line.startsWith(actionTexts.resetDatabase.log))).toBe(true);
  });

  it("shows the loading layout while a database reset fetches the manifest again", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web")]));
    await openSettings();
    await field().fill(kOtherUrl);
    engine.respond("GET", "/api/manifest", { delayMs: 1500, status: 404, json: { error: "No manifest available" } });
    await button(t.resetDatabase).click();
    await dialog().getByRole("button", { name: t.resetDatabase }).click();
    await page.getByTestId("settings-loading").waitFor();
    expect(await page.getByText(t.manifestSection).count()).toBe(0);
    expect(await page.getByRole("button", { name: t.back }).isVisible()).toBe(true);
    await page.getByText(t.manifestSection).waitFor();
    await expect.poll(toastTexts).toEqual([actionTexts.resetDatabase.success]);
    // The page's state survived the switch.
    expect(await field().inputValue()).toBe(kOtherUrl);
  });
});

describe("navigation", () => {
  it("RouteChangeFocusesTheNewPagesHeading: to the settings and back, the focus is on each page's heading, not the body", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("web")]));
    await page.goto(`${pages.origin}/`);
    await page.getByText(dashboardTexts.subtitle).waitFor();
    const focused = () => page.evaluate(() => `${document.activeElement?.tagName} ${document.activeElement?.textContent}`);
    await page.getByRole("button", { name: dashboardTexts.settings }).click();
    await expect.poll(focused).toBe(`H1 ${t.title}`);
    await page.getByRole("button", { name: t.back }).click();
    await expect.poll(focused).toBe(`H1 ${dashboardTexts.title}`);
  });

  it("the back button goes to / without asking", async () => {
    await openSettings();
    await field().fill(kOtherUrl);
    await button(t.back).click();
    // The engine holds no manifest: the first set-up's screen.
    // Its spinner, or its failure once the default manifest could not be read.
    await page.getByText(connectionTexts.initializingTitle).or(page.getByText(connectionTexts.initializationFailedTitle)).waitFor();
    expect(new URL(page.url()).pathname).toBe("/");
  });
});
