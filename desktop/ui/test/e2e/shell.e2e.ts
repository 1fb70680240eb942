// The shell on the shell test page in Chromium: the error boundary with its
// recovery, the router's own view for an error of the root, the toast
// region's settings, and preloading on intent.
import type { Page } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { errorBoundaryTexts } from "../../src/shell/ErrorBoundary";
import { kPreloadDelayMs } from "../../src/shell/router";
import { kToastRegionLabel, kToastSettings } from "../../src/shell/Toaster";
import { kLazyPageText, kPageFault, kRecovered, kRootFault } from "../shell-page/texts";
import { consoleLines, serveShellPage } from "./app-pages";
import { pagePerTest } from "./support/suite";

let page: Page;
const pages = pagePerTest(serveShellPage, {}, (opened) => ({ page } = opened));

describe("the error boundary", () => {
  it("replaces a page that throws; Try Again renders it again, Reload App reloads", async () => {
    const seen = consoleLines(page);
    await page.goto(`${pages.origin}/test/throws`);
    await page.getByText(errorBoundaryTexts.title).waitFor();
    expect(await page.getByText(errorBoundaryTexts.explanation).isVisible()).toBe(true);
    expect(seen.errors.some((line) => line.startsWith(errorBoundaryTexts.logLine))).toBe(true);
    const details = page.locator("details pre");
    expect(await details.isVisible()).toBe(false);
    await page.getByText(errorBoundaryTexts.details).click();
    expect(await details.textContent()).toBe(kPageFault);
    // The toast region went with the page.
    expect(await page.getByRole("region", { name: kToastRegionLabel }).count()).toBe(0);

    // The fault persists: the page renders again and fails again.
    const renders = await page.evaluate(() => window.shellPage.renders);
    await page.getByRole("button", { name: errorBoundaryTexts.tryAgain }).click();
    await expect.poll(() => page.evaluate(() => window.shellPage.renders)).toBeGreaterThan(renders);
    expect(await page.getByText(errorBoundaryTexts.title).isVisible()).toBe(true);

    await page.evaluate(() => (window.shellPage.fault = false));
    await page.getByRole("button", { name: errorBoundaryTexts.tryAgain }).click();
    await page.getByText(kRecovered).waitFor();

    await page.evaluate(() => (window.shellPage.fault = true));
    await page.goto(`${pages.origin}/test/throws`);
    await page.getByText(errorBoundaryTexts.title).waitFor();
    const reloaded = page.waitForEvent("load");
    await page.getByRole("button", { name: errorBoundaryTexts.reloadApp }).click();
    await reloaded;
    expect(page.url()).toBe(`${pages.origin}/test/throws`);
    await page.getByText(errorBoundaryTexts.title).waitFor();
  });

  it("leaves an error of the root itself to the router's view, with Show Error and Hide Error", async () => {
    await page.goto(`${pages.origin}/?crash-root`);
    await page.getByText("Something went wrong!").waitFor();
    const toggle = page.getByRole("button", { name: "Show Error" });
    expect(await page.getByText(kRootFault).count()).toBe(0);
    await toggle.click();
    const message = page.getByText(kRootFault);
    await message.waitFor();
    expect(await message.evaluate((el) => getComputedStyle(el).color)).toBe("rgb(255, 0, 0)");
    await page.getByRole("button", { name: "Hide Error" }).click();
    await message.waitFor({ state: "detached" });
  });
});

describe("the toast region", () => {
  const visibleToasts = () => page.locator('[data-sonner-toast][data-visible="true"]').count();
  const toasts = () => page.locator("[data-sonner-toast]").count();

  beforeEach(async () => {
    await page.clock.install();
    await page.goto(`${pages.origin}/nope`);
    await page.getByText("Not Found").waitFor();
  });

  // The clock is the browser context's: the next page would find it paused.
  afterEach(async () => {
    await page.clock.resume();
  });

  it("sits bottom right and shows the three newest of four toasts raised at once", async () => {
    await page.evaluate(() => ["one", "two", "three", "four"].forEach((text) => window.shellPage.toast(text)));
    await expect.poll(toasts).toBe(4);
    expect(await visibleToasts()).toBe(kToastSettings.visibleToasts);
    const shown = await page.locator('[data-sonner-toast][data-visible="true"]').allTextContents();
    expect(shown).toEqual(["four", "three", "two"]);
    const region = page.locator("[data-sonner-toaster]");
    expect([await region.getAttribute("data-y-position"), await region.getAttribute("data-x-position")]).toEqual(["bottom", "right"]);
  });

  it("keeps a toast 4,000 ms", async () => {
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.evaluate(() => window.shellPage.toast("brief"));
    // The library adds a toast on the next timer turn.
    await page.clock.runFor(1);
    await expect.poll(toasts).toBe(1);
    await page.clock.runFor(kToastSettings.duration - 101);
    expect(await toasts()).toBe(1);
    // Then its exit, which the library lets run before it goes.
    await page.clock.runFor(1000);
    await expect.poll(toasts).toBe(0);
  });

  it("expands on Alt+T with the focus inside and collapses on Escape", async () => {
    await page.evaluate(() => ["one", "two"].forEach((text) => window.shellPage.toast(text)));
    await expect.poll(toasts).toBe(2);
    const newest = page.locator("[data-sonner-toast]").first();
    expect(await newest.getAttribute("data-expanded")).toBe("false");
    await page.keyboard.press("Alt+KeyT");
    await expect.poll(() => newest.getAttribute("data-expanded")).toBe("true");
    expect(await page.evaluate(() => document.activeElement?.hasAttribute("data-sonner-toaster"))).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => newest.getAttribute("data-expanded")).toBe("false");
  });

  it("ToastsFollowThePageThemeNotTheSystem: light under a dark preference too, with the theme's and the fixed toast colours", async () => {
    await page.evaluate(() => {
      window.shellPage.toast("plain");
      window.shellPage.toast.success("saved");
      window.shellPage.toast.error("failed");
    });
    await expect.poll(toasts).toBe(3);
    const list = page.locator("[data-sonner-toaster]");
    expect(await list.getAttribute("data-sonner-theme")).toBe("light");
    const background = (selector: string) =>
      page.locator(`[data-sonner-toast]${selector}`).evaluate((el) => getComputedStyle(el).backgroundColor);
    // A plain toast carries no type.
    expect(await background(":not([data-type])")).toBe("rgb(255, 255, 255)");
    // hsl(143 76% 97%) and hsl(0 93% 94%).
    expect(await background('[data-type="success"]')).toBe("rgb(242, 253, 246)");
    expect(await background('[data-type="error"]')).toBe("rgb(254, 225, 225)");
    await page.emulateMedia({ colorScheme: "dark" });
    // A frame for the library to follow the preference, had it been told to.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect(await list.getAttribute("data-sonner-theme")).toBe("light");
    expect(await background(":not([data-type])")).toBe("rgb(255, 255, 255)");
  });
});

describe("preloading on intent", () => {
  it("fetches a link's page once the pointer has rested on it, or once it has the focus", async () => {
    const fetched: string[] = [];
    page.on("request", (request) => {
      const name = /\/assets\/([a-z-]+)-[a-z0-9]{8}\.js$/.exec(request.url())?.[1];
      if (name === "lazy-page" || name === "settings") fetched.push(name);
    });
    await page.clock.install();
    await page.goto(`${pages.origin}/test/links`);
    const lazyLink = page.getByRole("link", { name: "Lazy page" });
    await lazyLink.waitFor();
    await page.clock.pauseAt(Date.now() + 60_000);

    await lazyLink.hover();
    await page.clock.runFor(kPreloadDelayMs - 10);
    expect(fetched).toEqual([]);
    await page.clock.runFor(10);
    await expect.poll(() => fetched).toEqual(["lazy-page"]);

    await page.getByRole("link", { name: "Settings" }).focus();
    await page.clock.runFor(kPreloadDelayMs);
    await expect.poll(() => fetched).toEqual(["lazy-page", "settings"]);

    // Entering a preloaded page fetches nothing again.
    await lazyLink.click();
    await page.getByText(kLazyPageText).waitFor();
    expect(fetched).toEqual(["lazy-page", "settings"]);
  });
});
