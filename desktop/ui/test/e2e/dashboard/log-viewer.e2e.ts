// The log viewer in the dashboard's sheet, opened through a card's "View
// Logs" against the fake engine: the empty list, selection and copies, the
// download, following the newest line, the line count and the colours.
import { readFile } from "node:fs/promises";

import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";

import { serviceCardTexts } from "../../../src/components/service-card/texts";
import { legibleOnPanel } from "../../../src/components/log-viewer/legibleColour";
import { logViewerTexts as t } from "../../../src/components/log-viewer/texts";
import { dashboardTexts } from "../../../src/pages/dashboard/dashboardTexts";
import { binaryService, manifestOf, runningStatus, type FakeEngine } from "../../fake-engine";
import { consoleLines, serveShellPage } from "../app-pages";
import { cardOf, chooseInCard, kDashboardPage, pick, toastOf, written } from "./dashboard-pages";
import { pagePerTest } from "../support/suite";

let page: Page;
let engine: FakeEngine;
const pages = pagePerTest(serveShellPage, kDashboardPage, (opened) => ({ page, engine } = opened));

beforeEach(() => {
  engine.storeManifest(manifestOf("1", [binaryService("svc")]));
  engine.instances[0].status = runningStatus(4242, null);
});

const viewer = () => page.getByTestId("log-viewer");
const body = () => page.getByTestId("log-body");
const lines = () => page.getByTestId("log-line");
const button = (name: string) => viewer().getByRole("button", { name, exact: true });
const logRequests = () => engine.requestsTo("GET", "/api/services/svc/logs");

async function openLogs(stdout: string[]): Promise<void> {
  engine.logs.svc = { stdout, stderr: [] };
  await page.goto(`${pages.origin}/`);
  await page.getByText(dashboardTexts.subtitle).waitFor();
  await chooseInCard(page, cardOf(page, "svc"), serviceCardTexts.viewLogs);
  await viewer().waitFor();
}

describe("the log viewer", () => {
  it("an empty list: 0 lines, No logs available, Lines: 0; with a search, No logs match your filters", async () => {
    await openLogs([]);
    expect(await page.getByTestId("log-line-count").innerText()).toBe("0 lines");
    await body().getByText(t.noLogs).waitFor();
    expect(await page.getByTestId("log-footer-counts").innerText()).toBe("Lines: 0");
    await viewer().getByPlaceholder(t.search).fill("x");
    await body().getByText(t.noMatch).waitFor();
    expect(await page.getByTestId("log-line-count").innerText()).toBe("0 of 0 lines");
  });

  it("Shift extends to the highest selected line; the copy takes those raw lines and toasts once written", async () => {
    const messages = Array.from({ length: 12 }, (_, i) => `line ${i}`);
    await openLogs(messages);
    await lines().nth(5).click();
    await lines().nth(9).click({ modifiers: ["ControlOrMeta"] });
    await lines().nth(2).click({ modifiers: ["Shift"] });
    await page.getByTestId("log-footer-counts").getByText(`${t.selectedFooter}8`).waitFor();
    await button(t.copySelectedTitle(8)).click();
    await toastOf(page, t.copiedLines(8)).waitFor();
    const [copied] = await written(page);
    const rows = copied.split("\n");
    expect(rows).toHaveLength(8);
    rows.forEach((row, i) => expect(row).toMatch(new RegExp(`^\\[[^\\]]+\\] \\[INFO\\] line ${i + 2}$`)));
  });

  it("LogLinesSelectableByKeyboard: Tab to the lines, arrows to move, Space to select, Shift+Down to extend, then copy", async () => {
    await openLogs(Array.from({ length: 6 }, (_, i) => `line ${i}`));
    const list = body().getByRole("listbox");
    await list.focus();
    for (const key of ["ArrowDown", "ArrowDown", "Space", "Shift+ArrowDown"]) await page.keyboard.press(key);
    await page.getByTestId("log-footer-counts").getByText(`${t.selectedFooter}2`).waitFor();
    expect(await lines().evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-selected")))).toEqual(["false", "true", "true", "false", "false", "false"]);
    expect(await list.getAttribute("aria-activedescendant")).toBe(await lines().nth(2).getAttribute("id"));
    await button(t.copySelectedTitle(2)).click();
    await toastOf(page, t.copiedLines(2)).waitFor();
  });

  it("a selection past the shown lines keeps its count; its copy writes nothing and toasts nothing", async () => {
    await openLogs(["keep a", "keep b", "keep c", "other 3", "other 4", "other 5", "other 6", "other 7", "other 8", "other 9"]);
    await lines().nth(5).click();
    await lines().nth(9).click({ modifiers: ["Shift"] });
    await viewer().getByPlaceholder(t.search).fill("keep");
    await expect.poll(() => lines().count()).toBe(3);
    await button(t.copySelectedTitle(5)).click();
    await button(t.copyAllTitle).click();
    await toastOf(page, t.copiedAll).waitFor();
    expect(await written(page)).toHaveLength(1);
    expect(await toastOf(page, t.copiedLines(5)).count()).toBe(0);
  });

  it("LogCopyToastWaitsForTheWrite: with the clipboard refused, no success toast and 'Failed to copy:'", async () => {
    const seen = consoleLines(page);
    await openLogs(["one"]);
    await page.evaluate(() => (window.clipboardProbe.deny = true));
    await button(t.copyAllTitle).click();
    await expect.poll(() => seen.errors.some((line) => line.startsWith(t.copyFailed))).toBe(true);
    expect(await toastOf(page, t.copiedAll).count()).toBe(0);
  });

  it("downloads the shown raw lines as <service>-logs-<ms>.log", async () => {
    await openLogs(["alpha", "beta", "gamma"]);
    await viewer().getByPlaceholder(t.search).fill("a");
    const [download] = await Promise.all([page.waitForEvent("download"), button(t.downloadTitle).click()]);
    expect(download.suggestedFilename()).toMatch(/^svc-logs-\d+\.log$/);
    const saved = (await readFile((await download.path())!, "utf8")).split("\n");
    expect(saved.map((row) => row.replace(/^\[[^\]]+\] /, ""))).toEqual(["[INFO] alpha", "[INFO] beta", "[INFO] gamma"]);
    await toastOf(page, t.downloaded("svc")).waitFor();
  });

  it("stops following when scrolled up, keeps the place through a refresh, follows again at the bottom", async () => {
    // Fewer than the 100 lines a fetch asks for, enough to scroll.
    const many = Array.from({ length: 60 }, (_, i) => `line ${i}`);
    await openLogs(many);
    const metrics = () => body().evaluate((el) => ({ top: el.scrollTop, bottom: el.scrollHeight - el.clientHeight }));
    await expect.poll(async () => (await metrics()).top).toBe((await metrics()).bottom);
    await body().evaluate((el) => el.scrollBy(0, -200));
    const place = (await metrics()).top;
    engine.logs.svc.stdout.push(...Array.from({ length: 20 }, (_, i) => `more ${i}`));
    await button(t.refreshTitle).click();
    await expect.poll(() => lines().count()).toBe(80);
    expect((await metrics()).top).toBe(place);
    await body().evaluate((el) => el.scrollTo(0, el.scrollHeight));
    engine.logs.svc.stdout.push("newest");
    await button(t.refreshTitle).click();
    await expect.poll(() => lines().count()).toBe(81);
    await expect.poll(async () => { const m = await metrics(); return m.top === m.bottom; }).toBe(true);
  });

  it("LineCountSelectorShowsTheCountTheFetchesUse: the refresh fetches 500, and 500 shows on reopening", async () => {
    await openLogs(["one"]);
    await pick(page, t.lineCountLabel, "500");
    await button(t.refreshTitle).click();
    await expect.poll(() => logRequests().map((r) => r.query).at(-1)).toBe("?lines=500");
    await page.keyboard.press("Escape");
    await viewer().waitFor({ state: "detached" });
    await chooseInCard(page, cardOf(page, "svc"), serviceCardTexts.viewLogs);
    expect(await viewer().getByRole("combobox", { name: t.lineCountLabel }).innerText()).toBe("500");
    expect(logRequests().at(-1)!.query).toBe("?lines=500");
  });

  it("ChoosingALineCountFetchesAtOnce: 500 is fetched without Refresh, and its lines show", async () => {
    await openLogs(Array.from({ length: 300 }, (_, i) => `line ${i}`));
    await expect.poll(() => lines().count()).toBe(100);
    await pick(page, t.lineCountLabel, "500");
    await expect.poll(() => logRequests().map((r) => r.query)).toEqual(["?lines=100", "?lines=500"]);
    await expect.poll(() => lines().count()).toBe(300);
  });

  it("AutoRefreshRefreshesTheOpenLogs: new lines come every poll while Live, with their fetch's time; none once paused or closed", async () => {
    await openLogs(["first"]);
    // The footer's time: the answer's, not the redraw's.
    const stamp = await page.getByTestId("log-last-updated").innerText();
    await viewer().getByPlaceholder(t.search).fill("x");
    expect(await page.getByTestId("log-last-updated").innerText()).toBe(stamp);
    await viewer().getByPlaceholder(t.search).fill("");
    await button(t.autoRefreshTitle).click();
    await viewer().getByText(t.live, { exact: true }).waitFor();
    engine.logs.svc.stdout.push("second");
    await expect.poll(() => lines().count()).toBe(2);
    engine.logs.svc.stdout.push("third");
    await expect.poll(() => lines().count()).toBe(3);
    await button(t.autoRefreshTitle).click();
    await viewer().getByText(t.paused, { exact: true }).waitFor();
    const paused = logRequests().length;
    await page.waitForTimeout(2_500);
    expect(logRequests()).toHaveLength(paused);
    await button(t.autoRefreshTitle).click();
    await page.keyboard.press("Escape");
    await viewer().waitFor({ state: "detached" });
    const closed = logRequests().length;
    await page.waitForTimeout(2_500);
    expect(logRequests()).toHaveLength(closed);
  });

  it("shows the terminal colours and markup as text", async () => {
    await openLogs(["\x1b[31mred\x1b[0m rest", "\x1b[38;5;196mbright\x1b[K", "<b>x</b>"]);
    const colour = (text: string) => body().getByText(text, { exact: true }).evaluate((el) => getComputedStyle(el).color);
    // The normal red, lightened to stay legible on the dark panel.
    expect(await colour("red")).toBe(legibleOnPanel("rgb(187, 0, 0)"));
    expect(legibleOnPanel("rgb(187, 0, 0)")).not.toBe("rgb(187, 0, 0)");
    expect(await colour("bright")).toBe(legibleOnPanel("rgb(255, 0, 0)"));
    expect(await body().getByText("<b>x</b>", { exact: true }).count()).toBe(1);
    expect(await body().locator("b").count()).toBe(0);
  });
});
