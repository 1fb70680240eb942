// The routes of the release build in Chromium (and, under
// ui_asset_table_flows, over the compiled asset table): a path that matches
// nothing, the pages' modules fetched on first entry and the parts they
// show later at their first opening, a page module that cannot be fetched,
// the global error listeners, and a start page without its element "root".
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { jsonViewerTexts } from "../../src/components/json-viewer/JsonViewer";
import { serviceCardTexts } from "../../src/components/service-card/texts";
import { connectionTexts } from "../../src/pages/dashboard/dashboardTexts";
import { errorBoundaryTexts } from "../../src/shell/ErrorBoundary";
import { startTexts } from "../../src/shell/start";
import { kToastRegionLabel } from "../../src/shell/Toaster";
import { binaryService, manifestOf, runningStatus, type FakeEngine } from "../fake-engine";
import { consoleLines, serveRelease } from "./app-pages";
import { cardOf, chooseInCard } from "./dashboard/dashboard-pages";
import { pagePerTest } from "./support/suite";

let page: Page;
let engine: FakeEngine;
const pages = pagePerTest(serveRelease, {}, (opened) => ({ page, engine } = opened));

// The other pages, and the parts of the dashboard that its first view does not show.
const kLaterChunks = [
  "settings",
  "configure",
  "api-client",
  "log-viewer-sheet",
  "json-viewer",
  "service-json-sheet",
  "dashboard-sheets",
  "confirmation-dialog",
  "access-dialog",
  "start-orchestrator-dialog",
  "reconfigure-dialog",
  "sync-setup-dialog",
];

/** The page modules the page fetched, by base name. */
function pageModules(page: Page): string[] {
  const fetched: string[] = [];
  page.on("request", (request) => {
    const name = /\/assets\/([a-z-]+)-[a-z0-9]{8}\.js$/.exec(request.url())?.[1];
    if (name) fetched.push(name);
  });
  return fetched;
}

describe("the routes", () => {
  it("shows Not Found in the root layout for a path that matches nothing, the toast region beside it", async () => {
    await page.goto(`${pages.origin}/nope`);
    const notFound = page.locator("#root > main.min-h-screen > p", { hasText: "Not Found" });
    await notFound.waitFor();
    expect(await notFound.textContent()).toBe("Not Found");
    expect(await page.getByRole("region", { name: kToastRegionLabel }).count()).toBe(1);
  });

  it("fetches only the entered page's module and the shared chunks it imports", async () => {
    const fetched = pageModules(page);
    await page.goto(`${pages.origin}/`);
    await page.getByText(connectionTexts.initializingTitle).or(page.getByText(connectionTexts.initializationFailedTitle)).waitFor();
    // The main bundle, then the route's page module (named after the route) and its shared chunks.
    expect(fetched.slice(0, 2)).toEqual(["index", "index"]);
    expect(fetched.filter((name) => kLaterChunks.includes(name))).toEqual([]);
  });

  it("ColdStartFetchesOnlyWhatTheDashboardShows: the log viewer's and the JSON viewer's chunks come when first opened", async () => {
    engine.storeManifest(manifestOf("1", [binaryService("api", { label: "API" }), binaryService("worker", { label: "Worker" })]));
    engine.instances.forEach((instance, i) => (instance.status = runningStatus(4242 + i, 8080 + i)));
    engine.logs.api = { stdout: ["ready on :8080"], stderr: [] };
    const fetched = pageModules(page);
    await page.goto(`${pages.origin}/`);
    const card = cardOf(page, "API");
    await card.waitFor();
    await cardOf(page, "Worker").waitFor();
    expect(fetched.filter((name) => kLaterChunks.includes(name))).toEqual([]);

    const before = fetched.length;
    await chooseInCard(page, card, serviceCardTexts.viewLogs);
    await page.getByTestId("log-line").first().waitFor();
    expect(fetched.slice(before)).toContain("log-viewer-sheet");
    expect(fetched).not.toContain("json-viewer");
    await page.keyboard.press("Escape");
    await page.getByTestId("log-viewer").waitFor({ state: "detached" });

    await chooseInCard(page, card, serviceCardTexts.viewJson);
    await page.getByRole("dialog").getByRole("button", { name: jsonViewerTexts.collapse }).first().waitFor();
    expect(fetched).toEqual(expect.arrayContaining(["service-json-sheet", "json-viewer"]));
  });

  describe("a card's menu button before its menu's module has come", () => {
    let release: () => void;
    const openCard = async () => {
      engine.storeManifest(manifestOf("1", [binaryService("api", { label: "API" })]));
      engine.instances[0].status = runningStatus(4242, 8080);
      const held = new Promise<void>((resolve) => (release = resolve));
      await page.route("**/assets/actions-menu-popup-*.js", async (route) => {
        await held;
        await route.continue();
      });
      await page.goto(`${pages.origin}/`);
      const card = cardOf(page, "API");
      await card.waitFor();
      return card.getByRole("button", { name: serviceCardTexts.actionsButton });
    };
    const menuItem = () => page.getByRole("menuitem", { name: serviceCardTexts.viewLogs });

    it("opens the menu as the module arrives when pressed before", async () => {
      const button = await openCard();
      await button.click();
      expect(await menuItem().count()).toBe(0);
      release();
      await menuItem().waitFor();
    });

    it("hands the focus on to the real button, which opens the menu by keyboard", async () => {
      const button = await openCard();
      await button.focus();
      release();
      // The menu primitive's trigger carries the id that its menu is labelled by; the stand-in has none.
      await expect.poll(() => page.evaluate(() => document.activeElement?.id ?? "")).not.toBe("");
      expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe(serviceCardTexts.actionsButton);
      await page.keyboard.press("Enter");
      await menuItem().waitFor();
    });
  });

  it("reloads once when a page module answers 404, then shows the error boundary", async () => {
    await page.route("**/assets/settings-*.js", (route) => route.fulfill({ status: 404 }));
    let loads = 0;
    page.on("load", () => loads++);
    const seen = consoleLines(page);
    await page.goto(`${pages.origin}/settings`);
    await page.getByText(errorBoundaryTexts.title).waitFor();
    expect(loads).toBe(2);
    await page.getByText(errorBoundaryTexts.details).click();
    expect(await page.locator("details pre").textContent()).toContain("Failed to fetch dynamically imported module");
    expect(seen.lines.some((line) => line.startsWith(errorBoundaryTexts.logLine))).toBe(true);
    // The mark is per tab and per error text: a new tab reloads again.
    const marks = await page.evaluate(() => Object.keys(sessionStorage));
    expect(marks).toHaveLength(1);
    expect(marks[0]).toContain("Failed to fetch dynamically imported module");
  });

  it("logs unhandled rejections and uncaught errors, with the event's message when it carries no error", async () => {
    const seen = consoleLines(page);
    await page.goto(`${pages.origin}/`);
    await page.getByText(connectionTexts.initializingTitle).or(page.getByText(connectionTexts.initializationFailedTitle)).waitFor();
    await page.evaluate(() => {
      void Promise.reject(new Error("lost promise"));
      setTimeout(() => {
        throw new Error("lost throw");
      });
      window.dispatchEvent(new ErrorEvent("error", { message: "bare message" }));
    });
    await expect.poll(() => seen.errors.filter((line) => line.startsWith("[Global]")).length).toBe(3);
    const logged = seen.errors.filter((line) => line.startsWith("[Global]"));
    expect(logged).toContain(`${startTexts.unhandledError} bare message`);
    expect(logged.some((line) => line.startsWith(`${startTexts.unhandledRejection} Error: lost promise`))).toBe(true);
    expect(logged.some((line) => line.startsWith(`${startTexts.unhandledError} Error: lost throw`))).toBe(true);
    // Still standing: the first set-up's form, or its failure if it has failed meanwhile.
    const standing = page.getByText(connectionTexts.initializingTitle).or(page.getByText(connectionTexts.initializationFailedTitle));
    expect(await standing.isVisible()).toBe(true);
  });

  it("shows the fatal notice when the start page has no element root", async () => {
    await page.route(`${pages.origin}/`, async (route) => {
      const response = await route.fetch();
      const body = (await response.text()).replace('<div id="root">', '<div id="elsewhere">');
      await route.fulfill({ response, body });
    });
    const seen = consoleLines(page);
    await page.goto(`${pages.origin}/`);
    await page.getByText(startTexts.fatalNotice).waitFor();
    expect((await page.locator("body").innerText()).trim()).toBe(startTexts.fatalNotice);
    expect(seen.errors).toContain(startTexts.rootMissing);
    const box = (await page.getByText(startTexts.fatalNotice).boundingBox())!;
    const viewport = page.viewportSize()!;
    expect(box.y + box.height / 2).toBeCloseTo(viewport.height / 2, -1);
  });
});
