// The start the Chromium suites share: their pages served and one Chromium
// for the file (or the describe block that calls it), and for each test a
// fresh page routed to a fresh fake engine.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";

import { FakeEngine, routeFakeEngine } from "../../fake-engine";
import { launchChromium, type Chromium, type PageServer } from "./index";

export interface Suite {
  /** The served pages' origin, once they are served. */
  readonly origin: string;
  readonly context: BrowserContext;
}

/** Serves the pages and launches Chromium before the tests; closes both after them. */
export function chromiumSuite(serve: () => Promise<PageServer>): Suite {
  let server: PageServer | undefined;
  let browser: Chromium | undefined;
  beforeAll(async () => {
    server = await serve();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get origin() {
      return server!.origin;
    },
    get context() {
      return browser!.context;
    },
  };
}

export interface PageOptions {
  viewport?: { width: number; height: number };
  /** Run on the new page before the engine is routed, such as a script added before the page's own. */
  prepare?: (page: Page) => Promise<void>;
}

export interface TestPage {
  page: Page;
  engine: FakeEngine;
}

/**
 * chromiumSuite, and a fresh page and fake engine for each test, handed to
 * `opened` before the test's own beforeEach runs; the page is closed after
 * the test's own afterEach.
 */
export function pagePerTest(serve: () => Promise<PageServer>, options: PageOptions, opened: (test: TestPage) => void): Suite {
  const suite = chromiumSuite(serve);
  let page: Page | undefined;
  beforeEach(async () => {
    page = await suite.context.newPage();
    if (options.viewport) await page.setViewportSize(options.viewport);
    await options.prepare?.(page);
    const engine = new FakeEngine();
    await routeFakeEngine(page, engine);
    opened({ page, engine });
  });
  afterEach(async () => {
    await page?.close();
  });
  return suite;
}
