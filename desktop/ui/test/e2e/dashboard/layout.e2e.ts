// The dashboard's layout with hostile engine texts, against the fake engine:
// long unbroken names, labels, versions and reasons stay inside their boxes,
// direction overrides stay inside their own text, and icons keep their size
// beside wrapped text.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { serviceCardTexts } from "../../../src/components/service-card/texts";
import { visibleText } from "../../../src/lib/visibleText";
import { settingsTexts } from "../../../src/pages/settings/settingsTexts";
import { dashboardTexts as t } from "../../../src/pages/dashboard/dashboardTexts";
import { binaryService, manifestOf, runningStatus, type FakeEngine } from "../../fake-engine";
import { serveShellPage } from "../app-pages";
import { cardOf, chooseInCard } from "./dashboard-pages";
import { pagePerTest } from "../support/suite";

let page: Page;
let engine: FakeEngine;
const pages = pagePerTest(serveShellPage, {}, (opened) => ({ page, engine } = opened));

function runUnhealthy(index: number, reason: string, extra: Record<string, unknown> = {}): void {
  const instance = engine.instances[index];
  instance.status = { ...runningStatus(4242 + index, null), ...extra };
  instance.status.health = { ...instance.status.health, status: "unhealthy", status_reason: reason } as typeof instance.status.health;
}

async function openDashboard(): Promise<void> {
  await page.goto(`${pages.origin}/`);
  await page.getByText(t.subtitle).waitFor();
}

const pageWidth = () => page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, view: window.innerWidth }));

/** The left edges of characters of an element's text, each at its first place in the text, as laid out. */
function leftEdges(element: Locator, characters: string[]): Promise<number[]> {
  return element.evaluate((root, wanted) => {
    const nodes: Text[] = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node as Text);
    return wanted.map((character) => {
      for (const node of nodes) {
        const at = node.data.indexOf(character);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + character.length);
        return range.getBoundingClientRect().left;
      }
      throw new Error(`no ${character} in the text`);
    });
  }, characters);
}

describe("long unbroken texts", () => {
  it.each([800, 1000, 1200])("LongUnbrokenTextStaysInItsBox at %d px: names, labels, versions and reasons", async (width) => {
    await page.setViewportSize({ width, height: 900 });
    const label = "L".repeat(10_000);
    engine.storeManifest(
      manifestOf("9".repeat(2_000), [binaryService("n".repeat(300), { label, description: "d".repeat(3_000) }), binaryService("short")]),
    );
    runUnhealthy(0, "r".repeat(2_000), { error_message: "e".repeat(2_000) });
    await openDashboard();
    await cardOf(page, label).waitFor();
    expect(await pageWidth()).toEqual({ scroll: width, view: width });
    // The full texts on hover: the manifest's version in the summary line, the label as the title.
    await page.getByTestId("summary-manifest").hover();
    await page.getByTestId("summary-manifest").locator("[role=tooltip]").waitFor();
    expect(await pageWidth()).toEqual({ scroll: width, view: width });
    expect(await cardOf(page, label).locator(`[title="${label}"]`).count()).toBe(1);
    // The sheet's header with the name.
    await chooseInCard(page, cardOf(page, label), serviceCardTexts.viewLogs);
    const header = page.getByTestId("log-viewer").locator(":scope > div").first();
    await header.waitFor();
    expect(await header.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
  });

  it("LongDescriptionKeepsItsCardInTheRow: a 200-character name and a 400-character description take three lines, the rest on hover", async () => {
    await page.setViewportSize({ width: 1200, height: 900 });
    const [name, description] = ["a".repeat(200), "word ".repeat(80).trim()];
    engine.storeManifest(manifestOf("1", [binaryService(name, { label: "Long", description }), binaryService("b", { label: "Short" })]));
    await openDashboard();
    const subtitle = cardOf(page, "Long").getByText(name, { exact: true }).locator("..");
    const [height, lineHeight] = await subtitle.evaluate((el) => [el.getBoundingClientRect().height, parseFloat(getComputedStyle(el).lineHeight)]);
    expect(height).toBeLessThan(3.5 * lineHeight);
    expect(await subtitle.getAttribute("title")).toBe(`${name} • ${description}`);
  });

  it("LongVersionKeepsTheSettingsInTheWindow at 1,200 px", async () => {
    await page.setViewportSize({ width: 1200, height: 900 });
    engine.storeManifest(manifestOf("9".repeat(2_000), [binaryService("web")]));
    await page.goto(`${pages.origin}/settings`);
    await page.getByText(settingsTexts.manifestSection).waitFor();
    await page.locator("code").filter({ hasText: "9999" }).first().waitFor();
    expect(await pageWidth()).toEqual({ scroll: 1200, view: 1200 });
  });
});

describe("direction overrides", () => {
  it("RightToLeftOverridesAreIsolated: a name's override leaves the description after it, a log record's the parentheses", async () => {
    await page.setViewportSize({ width: 1280, height: 900 });
    engine.storeManifest(manifestOf("1", [binaryService("\u202Eevil", { label: "Evil", description: "described" })]));
    engine.instances[0].status = runningStatus(4242, null);
    engine.logs["\u202Eevil"] = { stdout: ['{"name":"api","msg":"\u202Eevil","pid":42}'], stderr: [] };
    await openDashboard();
    const nameLine = cardOf(page, "Evil").locator(".text-muted-foreground").first();
    // Left to right: the bullet, then "described" read from its d to its last d.
    const [bullet, first, last] = await leftEdges(nameLine, ["•", "des", "bed"]);
    expect(bullet).toBeLessThan(first);
    expect(first).toBeLessThan(last);

    await chooseInCard(page, cardOf(page, "Evil"), serviceCardTexts.viewLogs);
    const line = page.getByTestId("log-line").first();
    await line.waitFor();
    const [open, pid, close] = await leftEdges(line, ["(", "pid", ")"]);
    expect(open).toBeLessThan(pid);
    expect(pid).toBeLessThan(close);
  });

  it("RightToLeftOverridesAreIsolatedInDialogTitles: a label's override shows as its code point and leaves the question mark after it", async () => {
    await page.setViewportSize({ width: 1280, height: 900 });
    const label = "\u202Eevil";
    engine.storeManifest(manifestOf("1", [binaryService("web", { label })]));
    engine.instances[0].status = runningStatus(4242, null);
    await openDashboard();
    await chooseInCard(page, cardOf(page, visibleText(label)), serviceCardTexts.stop);
    const title = page.getByRole("alertdialog").getByRole("heading");
    expect(await title.textContent()).toBe(`Stop ${visibleText(label)}?`);
    const [stop, l, question] = await leftEdges(title, ["Stop", "l", "?"]);
    expect(stop).toBeLessThan(l);
    expect(l).toBeLessThan(question);
  });
});

describe("icons", () => {
  it("IconsKeepTheirSizeInWrappedRows: the heart beside a two-line health reason", async () => {
    await page.setViewportSize({ width: 800, height: 900 });
    engine.storeManifest(manifestOf("1", [binaryService("web", { label: "Web" })]));
    runUnhealthy(0, "connection refused while probing ".repeat(8));
    await openDashboard();
    const health = cardOf(page, "Web").locator("div").filter({ hasText: serviceCardTexts.health }).last();
    const [icon, text] = await health.evaluate((fact) => [
      fact.querySelector("svg")!.getBoundingClientRect().width,
      [...fact.querySelectorAll("span")].filter((span) => span.textContent?.includes("connection")).at(-1)!.getBoundingClientRect().height,
    ]);
    // Two lines at least, and the icon at its own 14 px.
    expect(text).toBeGreaterThan(30);
    expect(icon).toBeCloseTo(14, 0);
  });
});
