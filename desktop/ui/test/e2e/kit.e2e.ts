// The component kit in Chromium, on the test page (test/fixture-page) with
// its kit fixtures: data-slot names, a caller's classes over the kit's, and
// the dialogs' ways of closing and of taking the focus.
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, inject, it } from "vitest";

import { kTestPages } from "./global-setup";
import { servePages } from "./support";
import { chromiumSuite } from "./support/suite";

let page: Page;
const server = chromiumSuite(() => servePages(inject("testPagesDir"), 0));

beforeAll(async () => {
  // One page for the suite: each test mounts its fixture in place.
  page = await server.context.newPage();
  await page.goto(`${server.origin}${kTestPages.fixtures}`);
  await page.waitForFunction(() => window.fixturePage !== undefined);
});

async function open(fixture: string): Promise<void> {
  await page.evaluate((name) => window.fixturePage.mount(name), fixture);
  await page.waitForSelector(`body[data-fixture="${fixture}"]`);
}

function slots(root: Locator): Promise<string[]> {
  return root.evaluate((el) => [...el.querySelectorAll("[data-slot]")].map((e) => e.getAttribute("data-slot")!));
}

function style(locator: Locator, property: string): Promise<string> {
  return locator.evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);
}

async function height(locator: Locator): Promise<number> {
  return (await locator.boundingBox())!.height;
}

function focusedText(): Promise<string> {
  return page.evaluate(() => document.activeElement?.textContent ?? "");
}

/** A press on the overlay, away from the centred content. */
async function pressOutside(): Promise<void> {
  await page.mouse.click(5, 5);
}

// The exit animation runs before the content leaves the document.
async function closed(content: Locator): Promise<void> {
  await content.waitFor({ state: "detached" });
}

describe("the kit", () => {
  it("a Button with asChild renders the link itself, with the button's look and slot", async () => {
    await open("kit-button-as-link");
    const link = page.locator("a[data-slot=button]");
    expect(await link.getAttribute("href")).toBe("#docs");
    expect(await page.locator("button").count()).toBe(0);
    expect(await style(link, "display")).toBe("inline-flex");
    expect(await height(link)).toBe(36);
    expect(await style(link, "border-top-width")).toBe("1px");
  });

  it("marks each block with its slot", async () => {
    await open("kit-blocks");
    expect(await slots(page.locator("#root"))).toEqual([
      "card",
      "card-header",
      "card-title",
      "card-description",
      "card-content",
      "badge",
      "badge",
      "alert",
      "alert-title",
      "alert-description",
      "label",
      "input",
    ]);
    expect(await page.locator("[data-slot=alert]").getAttribute("role")).toBe("alert");
  });

  it("a caller's h-8 replaces the size's height on a Button and on a SelectTrigger", async () => {
    await open("kit-heights");
    const heights = Object.fromEntries(
      await Promise.all(
        ["button-default", "button-h8", "trigger-default", "trigger-h8"].map(async (id) => [id, await height(page.getByTestId(id))]),
      ),
    );
    expect(heights).toEqual({ "button-default": 36, "button-h8": 32, "trigger-default": 36, "trigger-h8": 32 });
  });

  it("an AlertDialog focuses Cancel, ignores a press on its overlay and closes on Escape", async () => {
    await open("kit-alert-dialog");
    await page.getByRole("button", { name: "Stop service" }).click();
    const content = page.getByRole("alertdialog");
    await content.waitFor();
    expect(await focusedText()).toBe("Cancel");
    expect(await slots(page.locator("body"))).toEqual(
      expect.arrayContaining(["alert-dialog-overlay", "alert-dialog-content", "alert-dialog-header", "alert-dialog-title", "alert-dialog-description", "alert-dialog-footer"]),
    );
    expect(await style(content, "animation-duration")).toBe("0.15s");

    await pressOutside();
    // Given the time a close would take (its 150 ms exit), it is still there.
    await page.waitForTimeout(500);
    expect(await content.getAttribute("data-state")).toBe("open");

    await page.keyboard.press("Escape");
    await closed(content);
    expect(await focusedText()).toBe("Stop service");
  });

  it("an AlertDialog's action closes it", async () => {
    await open("kit-alert-dialog");
    await page.getByRole("button", { name: "Stop service" }).click();
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await closed(page.getByRole("alertdialog"));
  });

  // The primitive gives the focus back only to its own trigger component; the pages open dialogs from state.
  it("DialogOpenedWithoutTriggerGivesTheFocusBackToItsOpener: a press outside or Escape closes it", async () => {
    await open("kit-dialogs");
    const opener = page.getByRole("button", { name: "Open dialog", exact: true });
    const content = page.getByRole("dialog");
    for (const close of [pressOutside, () => page.keyboard.press("Escape")]) {
      await opener.click();
      await content.waitFor();
      expect(await content.getAttribute("data-slot")).toBe("dialog-content");
      await close();
      await closed(content);
      expect(await focusedText()).toBe("Open dialog");
    }
  });

  it("a DialogContent shows its corner cross unless showCloseButton is false", async () => {
    await open("kit-dialogs");
    const content = page.getByRole("dialog");

    await page.getByRole("button", { name: "Open dialog", exact: true }).click();
    const cross = content.locator("[data-slot=dialog-close]");
    expect(await cross.getAttribute("aria-label")).toBeNull();
    expect(await cross.innerText()).toBe("Close");
    await content.getByRole("button", { name: "Close" }).click();
    await closed(content);

    await page.getByRole("button", { name: "Open dialog without cross" }).click();
    await content.waitFor();
    expect(await content.getByRole("button").count()).toBe(0);
  });

  it("a SheetContent always has its cross and slides for 500 ms", async () => {
    await open("kit-sheet");
    await page.getByRole("button", { name: "Open sheet" }).click();
    const content = page.locator("[data-slot=sheet-content]");
    await content.waitFor();
    expect(await style(content, "animation-duration")).toBe("0.5s");
    await content.locator("[data-slot=sheet-close]").click();
    await closed(content);
  });

  it("a Select lists its items with a separator and takes the chosen one", async () => {
    await open("kit-popups");
    const trigger = page.locator("[data-slot=select-trigger]");
    expect(await trigger.getAttribute("data-size")).toBe("sm");
    expect(await height(trigger)).toBe(32);
    await trigger.click();
    const list = page.locator("[data-slot=select-content]");
    await list.waitFor();
    expect(await slots(list)).toEqual(expect.arrayContaining(["select-item", "select-separator"]));
    await page.getByRole("option", { name: "Error" }).click();
    await closed(list);
    expect(await trigger.innerText()).toBe("Error");
  });

  it("a DropdownMenuItem is indented only when inset, destructive in its colour", async () => {
    await open("kit-popups");
    await page.getByRole("button", { name: "Actions" }).click();
    const menu = page.locator("[data-slot=dropdown-menu-content]");
    await menu.waitFor();
    const item = (name: string) => menu.getByRole("menuitem", { name });
    expect(await item("Restart").getAttribute("data-inset")).toBe("false");
    expect(await style(item("Restart"), "padding-left")).toBe("8px");
    expect(await style(item("Check health"), "padding-left")).toBe("32px");
    expect(await item("Stop").getAttribute("data-variant")).toBe("destructive");
    // Red 600: the destructive token keeps 4.5:1 on white.
    expect(await style(item("Stop"), "color")).toBe("rgb(220, 38, 38)");
    expect(await slots(menu)).toEqual(["dropdown-menu-item", "dropdown-menu-item", "dropdown-menu-separator", "dropdown-menu-item"]);
  });
});
