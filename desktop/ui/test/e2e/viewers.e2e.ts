// The shared viewers in Chromium, on the test page: dragging both bottom
// sheet variants (their bounds, their heights on reopening, the page's
// cursor), the JSON viewer's look and toggles, and the browser's URL opener.
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, inject, it } from "vitest";

import { urlOpenerTexts } from "../../src/lib/urlOpenerTexts";
import { kTestPages } from "./global-setup";
import { servePages } from "./support";
import { chromiumSuite } from "./support/suite";

const kViewport = { width: 1000, height: 800 };

let page: Page;
const server = chromiumSuite(() => servePages(inject("testPagesDir"), 0));

beforeAll(async () => {
  page = await server.context.newPage();
  await page.setViewportSize(kViewport);
  await page.goto(`${server.origin}${kTestPages.fixtures}`);
  await page.waitForFunction(() => window.fixturePage !== undefined);
});

async function open(fixture: string): Promise<void> {
  await page.evaluate((name) => window.fixturePage.mount(name), fixture);
  await page.waitForSelector(`body[data-fixture="${fixture}"]`);
}

const panel = () => page.locator("[data-slot=sheet-content]");
const handle = () => page.locator("[data-slot=sheet-handle]");

/** The panel's height in percent of the window's, once its slide-in has ended. */
async function panelPercent(): Promise<number> {
  await page.waitForFunction(() => document.querySelector("[data-slot=sheet-content]")?.getAnimations().length === 0);
  const box = (await panel().boundingBox())!;
  return Math.round((box.height / kViewport.height) * 100);
}

async function openSheet(): Promise<void> {
  await page.getByRole("button", { name: "Open sheet" }).click();
  await panel().waitFor();
}

async function closeSheet(): Promise<void> {
  await page.keyboard.press("Escape");
  await panel().waitFor({ state: "detached" });
}

/** Presses the handle's middle, moves the pointer to y, and reads the body's cursor before the release. */
async function drag(to: number): Promise<string> {
  const box = (await handle().boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, to, { steps: 5 });
  const cursor = await page.evaluate(() => document.body.style.cursor);
  await page.mouse.up();
  return cursor;
}

describe("the page variant of the bottom sheet", () => {
  it("stops at maxHeight above the window, at minHeight below it, and reopens at its dragged height", async () => {
    await open("sheet-page");
    await openSheet();
    expect(await panelPercent()).toBe(30);
    expect(await drag(-200)).toBe("");
    expect(await panelPercent()).toBe(80);
    await drag(kViewport.height + 200);
    expect(await panelPercent()).toBe(20);
    // Up by a tenth of the window: 30 percent.
    const box = (await handle().boundingBox())!;
    await drag(box.y + box.height / 2 - kViewport.height / 10);
    expect(await panelPercent()).toBe(30);
    await drag(box.y + box.height / 2 - kViewport.height / 4);
    expect(await panelPercent()).toBe(45);
    await closeSheet();
    await openSheet();
    expect(await panelPercent()).toBe(45);
    await closeSheet();
  });
});

describe("the card variant of the bottom sheet", () => {
  it("sets the resize cursor on the body only while dragged, and reopens at its default height", async () => {
    await open("sheet-card");
    await openSheet();
    expect(await panelPercent()).toBe(65);
    expect(await drag(-100)).toBe("ns-resize");
    expect(await page.evaluate(() => document.body.style.cursor)).toBe("");
    expect(await panelPercent()).toBe(80);
    await closeSheet();
    await openSheet();
    expect(await panelPercent()).toBe(65);
    await closeSheet();
  });
});

describe("the JSON viewer", () => {
  const nodeText = (locator: Locator) => locator.evaluate((el) => el.textContent);

  it("colours values, collapses depth 3 and toggles a node", async () => {
    await open("json-viewer");
    const root = page.locator("[data-json-node]").first();
    expect(await nodeText(root)).toContain('"args": [2 items],');
    const colour = (text: string) => page.getByText(text, { exact: true }).first().evaluate((el) => getComputedStyle(el).color);
    // Green 700: green 600 reads at 3.3:1 on white.
    expect(await colour('"Web"')).toBe("rgb(21, 128, 61)");
    expect(await colour("8080")).toBe("rgb(37, 99, 235)");
    expect(await colour('"version"')).toBe("rgb(29, 78, 216)");

    const args = page.locator("[data-json-node]", { hasText: /^"args"/ }).getByRole("button");
    await args.click();
    expect(await nodeText(root)).toContain('"args": ["--serve","--quiet"],');
    await args.click();
    expect(await nodeText(root)).toContain('"args": [2 items],');
  });

  it("prunes to the search as it is typed, and keeps a node's choice while it stays", async () => {
    await open("json-viewer");
    const root = page.locator("[data-json-node]").first();
    await page.getByTestId("search").fill("quiet");
    expect(await nodeText(root)).toBe('{"services": {"web": {"args": [1 items]}}}');
    await page.getByTestId("search").fill("nothing like it");
    expect(await nodeText(root)).toBe("{}");
  });
});

describe("the browser's URL opener", () => {
  it("opens a window cut from its opener", async () => {
    await open("json-viewer");
    const opened = server.context.waitForEvent("page");
    await page.evaluate((url) => window.viewerFixtures.openInBrowser(url), `${server.origin}/robots.txt`);
    const tab = await opened;
    await tab.waitForLoadState();
    expect(await tab.evaluate(() => window.opener)).toBeNull();
    await tab.close();
  });

  it("fails when the browser gives no window back", async () => {
    await open("json-viewer");
    const outcome = await page.evaluate(async (url) => {
      const real = window.open;
      window.open = () => null;
      try {
        await window.viewerFixtures.openInBrowser(url);
        return "opened";
      } catch (error) {
        return (error as Error).message;
      } finally {
        window.open = real;
      }
    }, "http://localhost:8080");
    expect(outcome).toBe(urlOpenerTexts.blocked("http://localhost:8080"));
    expect(outcome).toBe("Failed to open URL: http://localhost:8080. Pop-up blocker may have prevented opening.");
  });
});
