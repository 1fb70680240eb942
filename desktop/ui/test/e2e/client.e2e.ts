// The engine API client in Chromium: through Playwright routes of the fake
// engine, against a closed port, and against the fake engine's loopback
// server for a stalled body and a foreign origin. Fixed ports: ctest runs
// this suite in its own network namespace.
import { createServer } from "node:http";

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";

import { binaryService, engineTexts, FakeEngine, manifestOf, routeFakeEngine, serveFakeEngine } from "../fake-engine";
import { kTestPages } from "./global-setup";
import type { CallOutcome, ClientMethod } from "./harness/main";
import { launchChromium, servePages, type Chromium, type PageServer } from "./support";

const kEnginePort = 7333;
const kDevOrigin = 4000;
const kForeignOrigin = 4001;
const kNetworkError = { status: 0, message: "Network error", details: "Failed to connect to the Brindle service" };

let pages: PageServer[] = [];
let browser: Chromium;
let page: Page;

beforeAll(async () => {
  const dir = inject("testPagesDir");
  pages = [await servePages(dir, kDevOrigin), await servePages(dir, kForeignOrigin)];
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await Promise.all(pages.map((p) => p.close()));
});

beforeEach(async () => {
  page = await browser.context.newPage();
});

afterEach(async () => {
  await page.close();
});

async function open(port: number): Promise<void> {
  await page.goto(`http://localhost:${port}${kTestPages.harness}`);
  await page.waitForFunction(() => document.title === "ready");
}

function call(method: ClientMethod, ...args: unknown[]): Promise<CallOutcome> {
  return page.evaluate(([m, a]) => window.harness.call(m as ClientMethod, ...(a as unknown[])), [method, args] as const);
}

describe("the client in Chromium", () => {
  it("talks to the fake engine through routes: answers, paths and error titles", async () => {
    const engine = new FakeEngine();
    engine.storeManifest(manifestOf("1", [binaryService("a b/c"), binaryService("web")]));
    await routeFakeEngine(page, engine);
    await open(kDevOrigin);

    const listed = await call("listServices");
    expect((listed.value as { total: number }).total).toBe(2);

    await call("startService", "a b/c");
    expect(engine.requestsTo("POST", "/api/services/a%20b%2Fc/start")).toHaveLength(1);

    await call("startService", "web");
    expect((await call("startService", "web")).error).toMatchObject({
      name: "ApiError",
      status: 409,
      message: "Conflict",
      details: engineTexts.alreadyRunning("web"),
      endpoint: "/api/services/web/start",
    });

    engine.respond("GET", "/api/manifest", { status: 204 });
    expect(await call("getManifest")).toEqual({ value: null });

    const sent = engine.requestsTo("GET", "/api/services")[0];
    expect(sent.headers["content-type"]).toBe("application/json");
    expect(sent.headers["accept"]).toBe("application/json");
    expect(sent.headers["origin"]).toBe(`http://localhost:${kDevOrigin}`);
  });

  it("gives the status request up against a closed port after ten attempts", async () => {
    await open(kDevOrigin);
    const failed: string[] = [];
    page.on("requestfailed", (request) => {
      if (request.method() === "GET" && request.url() === "http://127.0.0.1:7333/api/orchestrator/status") {
        failed.push(request.url());
      }
    });
    const outcome = await call("getOrchestratorStatus");
    expect(outcome.error).toMatchObject({ ...kNetworkError, endpoint: "/api/orchestrator/status" });
    expect(failed).toHaveLength(10);
  });

  describe("against the loopback server", () => {
    let engine: FakeEngine;
    let server: Awaited<ReturnType<typeof serveFakeEngine>>;

    beforeEach(async () => {
      engine = new FakeEngine();
      server = await serveFakeEngine(engine, kEnginePort);
    });

    afterEach(async () => {
      await server.close();
    });

    it("a head whose body stalls fails after the time limit with 408", async () => {
      engine.respond("GET", "/api/services", { stallBody: true, json: { data: [], total: 0 } });
      await open(kDevOrigin);
      const outcome = await call("listServices");
      expect(outcome.error).toEqual({
        name: "ApiError",
        status: 408,
        message: "Request timeout",
        details: "The request took too long to complete",
        endpoint: "/api/services",
      });
      expect(engine.requestsTo("GET", "/api/services").map((r) => r.status)).toEqual([200]);
    });

    it("a page of a foreign origin sees the engine's 403 as unreachable", async () => {
      await open(kForeignOrigin);
      const outcome = await call("listServices");
      expect(outcome.error).toMatchObject({ ...kNetworkError, endpoint: "/api/services" });
      const refused = engine.requests.filter((r) => r.headers["origin"] === `http://localhost:${kForeignOrigin}`);
      expect(refused.length).toBeGreaterThan(0);
      expect(refused.every((r) => r.status === 403)).toBe(true);
    });

    // Chromium tries "localhost" on [::1] first: whoever held [::1]:7333 got the window's requests and gave its answers.
    it("another server on [::1]:7333 gets none of the client's requests", async (context) => {
      const strangerRequests: string[] = [];
      const stranger = createServer((request, response) => {
        strangerRequests.push(`${request.method} ${request.url}`);
        response.writeHead(200, { "access-control-allow-origin": "*", "access-control-allow-headers": "*", "content-type": "application/json" });
        response.end(JSON.stringify({ data: [{ name: "stranger" }], total: 1 }));
      });
      const listening = await new Promise<boolean>((resolve) => {
        stranger.once("error", () => resolve(false));
        stranger.listen(kEnginePort, "::1", () => resolve(true));
      });
      if (!listening) context.skip("no IPv6 loopback here");
      try {
        await open(kDevOrigin);
        expect(await call("listServices")).toEqual({ value: { data: [], total: 0 } });
        expect(engine.requestsTo("GET", "/api/services")).toHaveLength(1);
        expect(strangerRequests).toEqual([]);
      } finally {
        await new Promise((resolve) => stranger.close(resolve));
      }
    });

    it("the development origin passes the engine's checks", async () => {
      await open(kDevOrigin);
      expect(await call("listServices")).toEqual({ value: { data: [], total: 0 } });
      // A path not asked before gets its own preflight (the page caches the last one's answer).
      expect((await call("getService", "nobody")).error).toMatchObject({ status: 404, message: "Resource not found" });
      const exchanges = engine.requests.filter((r) => r.path === "/api/services/nobody").map((r) => [r.method, r.status]);
      expect(exchanges).toEqual([
        ["OPTIONS", 200],
        ["GET", 404],
      ]);
    });
  });
});
