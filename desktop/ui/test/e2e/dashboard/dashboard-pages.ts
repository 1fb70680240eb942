// What the dashboard's Chromium suites share: the shell test page (the real
// routes, test settings) against the fake engine, a clipboard that keeps
// what the page writes, and locators of the page's parts.
import type { Locator, Page } from "playwright-core";

import { serviceCardTexts } from "../../../src/components/service-card/texts";

export interface Clipboard {
  written: string[];
  deny: boolean;
}

declare global {
  interface Window {
    clipboardProbe: Clipboard;
  }
}

/**
 * Before the page's scripts: the real clipboard refuses a page that lost
 * the focus, which a loaded machine can make it do, so writes are kept on
 * the page (or refused while `deny` is set).
 */
export async function stubClipboard(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const probe = { written: [] as string[], deny: false };
    window.clipboardProbe = probe;
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: (text: string) => (probe.deny ? Promise.reject(new Error("Write permission denied.")) : Promise.resolve(void probe.written.push(text))),
      },
    });
  });
}

/** The dashboard suites' page: a desktop window's size, the clipboard kept on the page. */
export const kDashboardPage = { viewport: { width: 1280, height: 900 }, prepare: stubClipboard };

export const written = (page: Page) => page.evaluate(() => [...window.clipboardProbe.written]);

export const toastOf = (page: Page, text: string) =>
  page.locator("[data-sonner-toast]").filter({ has: page.getByText(text, { exact: true }) });

export const toastTexts = (page: Page) => page.locator("[data-sonner-toast]").allTextContents();


export const cardOf = (page: Page, label: string) =>
  page.getByTestId("service-grid").locator("[data-slot=card]").filter({ has: page.getByText(label, { exact: true }) });

export async function chooseInCard(page: Page, card: Locator, entry: string): Promise<void> {
  await card.getByRole("button", { name: serviceCardTexts.actionsButton }).click();
  await page.getByRole("menuitem", { name: entry, exact: true }).click();
}

/** Picks an entry of a kit select by its trigger's accessible name. */
export async function pick(page: Page, trigger: string, entry: string): Promise<void> {
  await page.getByRole("combobox", { name: trigger }).click();
  await page.getByRole("option", { name: entry, exact: true }).click();
}
