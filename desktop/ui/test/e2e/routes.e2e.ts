// The routes of the release build in Chromium (and, under
// ui_asset_table_flows, over the compiled asset table): a path that matches
// nothing, the pages' modules fetched on first entry, a page module that
// cannot be fetched, the global error listeners, and a start page without
// its element "root".
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { connectionTexts } from "../../src/pages/dashboard/dashboardTexts";
import { errorBoundaryTexts } from "../../src/shell/ErrorBoundary";
import { startTexts } from "../../src/shell/start";
import { kToastRegionLabel } from "../../src/shell/Toaster";
import { consoleLines, serveRelease } from "./app-pages";
import { pagePerTest } from "./support/suite";

let page: Page;
const pages = pagePerTest(serveRelease, {}, (opened) => ({ page } = opened));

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
    await page.getByText(connectionTexts.initializingTitle).waitFor();
    // The main bundle, the route's page module (named after the route) and its three shared chunks.
    expect(fetched.slice(0, 2)).toEqual(["index", "index"]);
    expect(fetched.slice(2).sort()).toEqual(["alert-dialog", "api-client", "label"]);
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
    await page.getByText(connectionTexts.initializingTitle).waitFor();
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
    expect(await page.getByText(connectionTexts.initializingTitle).isVisible()).toBe(true);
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
