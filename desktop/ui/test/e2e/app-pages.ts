// The interface as the gate, route and page flows open it: the release build
// (or, under ui_asset_table_flows, the compiled asset table), or the shell
// test page, a build of the real routes and pages in test mode (.env.test)
// with a few test routes beside them (test/shell-page). Both at the
// development origin, the one the fake engine's origin check admits.
import type { ConsoleMessage, Page } from "playwright-core";
import { inject } from "vitest";

import { kAssetHttpServer, serveAssetTable } from "./asset-table";
import { servePages, type PageServer } from "./support";

export const kPagePort = 4000;

/** The release build, or the asset table when the flows run over it. */
export function serveRelease(): Promise<PageServer> {
  if (kAssetHttpServer) return serveAssetTable(kPagePort);
  return servePages(inject("releaseDir"), kPagePort, { startPageForAnyPath: true });
}

/** The shell test page (test/index.html), answering every route with it. */
export function serveShellPage(): Promise<PageServer> {
  return servePages(inject("testPagesDir"), kPagePort, { startPageForAnyPath: true });
}

/** Before any page script runs, as the desktop shell does on its pages. */
export async function markAsShell(page: Page): Promise<void> {
  await page.addInitScript(() => {
    window.__BRINDLE_SHELL__ = true;
  });
}

/** The page's console lines as text, in order. */
export function consoleLines(page: Page): { lines: string[]; errors: string[] } {
  const seen = { lines: [] as string[], errors: [] as string[] };
  page.on("console", (message: ConsoleMessage) => {
    seen.lines.push(message.text());
    if (message.type() === "error") seen.errors.push(message.text());
  });
  return seen;
}
