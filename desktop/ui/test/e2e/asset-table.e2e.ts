// The start page and its bundle from the compiled asset table, as the
// desktop window is answered: every route the router knows, also on a
// reload, gets the start page, whose main bundle loads as a module; a stale
// bundle name gets the start page too, which cannot run as a module. Runs
// only under ui_asset_table_flows (BRINDLE_ASSET_HTTP_SERVER set).
import type { Page, Response } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";

import { manifestOf, type FakeEngine } from "../fake-engine";
import { kAssetHttpServer, serveAssetTable } from "./asset-table";
import { pagePerTest } from "./support/suite";

const kPagePort = 4000;

describe.skipIf(!kAssetHttpServer)("the UI over the compiled asset table", () => {
  let page: Page;
  let engine: FakeEngine;
  let responses: Response[];
  let consoleErrors: string[];
  const table = pagePerTest(() => serveAssetTable(kPagePort), {}, (opened) => ({ page, engine } = opened));

  beforeEach(async () => {
    // An engine with a manifest and overrides: the start page's reads of
    // them succeed, so a console error is the table's alone. Without them
    // their 404s were logged whenever the dashboard came before the check.
    engine.storeManifest(manifestOf("1", []));
    engine.overrides = {};
    responses = [];
    consoleErrors = [];
    page.on("response", (response) => {
      if (response.url().startsWith(table.origin)) responses.push(response);
    });
    page.on("console", (message) => {
      if (message.type() === "error") consoleErrors.push(message.text());
    });
  });

  // React marks the element it renders into; the mark proves the main bundle ran.
  const bundleRan = () =>
    page.evaluate(() => {
      const root = document.getElementById("root");
      return root !== null && Object.keys(root).some((key) => key.startsWith("__reactContainer"));
    });

  it.each(["/", "/settings", "/configure", "/index.html"])("answers %s with the start page, whose bundle runs", async (route) => {
    await page.goto(`${table.origin}${route}`);
    await expect.poll(bundleRan).toBe(true);
    expect(await page.title()).toBe("Brindle");
    const document = responses.find((r) => r.url() === `${table.origin}${route}`);
    expect(document?.headers()["content-type"]).toBe("text/html");
    const scripts = responses.filter((r) => r.request().resourceType() === "script");
    expect(scripts.length).toBeGreaterThan(0);
    for (const script of scripts) {
      expect(script.status()).toBe(200);
      expect(script.headers()["content-type"]).toBe("text/javascript");
    }
    for (const sheet of responses.filter((r) => r.request().resourceType() === "stylesheet")) {
      expect(sheet.headers()["content-type"]).toBe("text/css");
    }
    // The scheme adds no header of its own: no policy, no caching rules.
    for (const response of responses) {
      expect(Object.keys(response.headers()).sort()).toEqual(["content-type"]);
    }
    expect(consoleErrors).toEqual([]);
  });

  it("answers a stale bundle name with the start page, which fails to load as a module", async () => {
    await page.goto(`${table.origin}/`);
    await expect.poll(bundleRan).toBe(true);
    // As text: the test's own transform would rewrite an import() written here.
    const failure = await page.evaluate(
      `import(location.origin + "/assets/index-deadbeef.js").then(() => "loaded", (error) => String(error))`,
    );
    expect(failure).toContain("TypeError");
    const stale = responses.find((r) => r.url().endsWith("/assets/index-deadbeef.js"));
    expect(stale?.status()).toBe(200);
    expect(stale?.headers()["content-type"]).toBe("text/html");
  });
});
