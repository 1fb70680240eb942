// The release build's start page in Chromium before its main bundle runs:
// the loading screen needs no script.
import { rm } from "node:fs/promises";

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { buildInto } from "../support/build";
import { launchChromium, servePages, type Chromium, type PageServer } from "./support";

let dist: string;
let server: PageServer;
let browser: Chromium;
let page: Page;

beforeAll(async () => {
  dist = await buildInto();
  server = await servePages(dist, 0);
  browser = await launchChromium();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1200, height: 800 });
  // No script runs: the page as it shows until the main bundle has run.
  await page.route("**/*.js", (route) => route.abort());
  await page.goto(`${server.origin}/`);
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

describe("the start page", () => {
  it("shows the spinner and Loading Brindle... centred on a light grey page", async () => {
    expect(await page.title()).toBe("Brindle");
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(249, 250, 251)");

    const text = page.getByText("Loading Brindle...");
    const spinner = page.locator("#root > div > div");
    const [textBox, spinnerBox] = [(await text.boundingBox())!, (await spinner.boundingBox())!];
    // Its layout size: the box on screen turns with the animation.
    expect(await spinner.evaluate((el: HTMLElement) => [el.offsetWidth, el.offsetHeight])).toEqual([40, 40]);
    expect(spinnerBox.x + spinnerBox.width / 2).toBeCloseTo(600, 0);
    expect(textBox.x + textBox.width / 2).toBeCloseTo(600, 0);
    // The spinner over the text, the pair in the middle of the window's height.
    expect(spinnerBox.y + spinnerBox.height).toBeLessThan(textBox.y);
    expect((spinnerBox.y + textBox.y + textBox.height) / 2).toBeCloseTo(400, -1);

    const spin = await spinner.evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.animationName, s.animationDuration, s.borderTopColor, s.borderRightColor];
    });
    expect(spin).toEqual(["spin", "1s", "rgb(59, 130, 246)", "rgb(229, 231, 235)"]);
    expect(await text.evaluate((el) => getComputedStyle(el).color)).toBe("rgb(107, 114, 128)");
  });
});
