// The dashboard's cold start in Debian's Chromium: the release build with 20
// running services of the fake engine, a fresh profile each time (nothing
// cached), the renderer's CPU throttled 4 times as a slow machine would run
// it. Figures: the time from navigation to the service grid on show, and the
// longest task while loading, each the median of five loads. Goals: shown
// within 1 s, no task over 200 ms. Nothing binds a port: the page's origin
// and the engine's are both Playwright routes. Run by `make bench`.
import { readFile, rm } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

import { bench, describe } from "vitest";

import { binaryService, FakeEngine, manifestOf, routeFakeEngine, runningStatus } from "../../desktop/ui/test/fake-engine";
import { launchChromium } from "../../desktop/ui/test/e2e/support";
import { buildInto } from "../../desktop/ui/test/support/build";
import { longTasksSeen, watchLongTasks } from "./long_tasks";

const kOrigin = "http://localhost:4000";
const kServices = 20;
const kThrottle = 4;
const kLoads = 5;
const kShownGoalMs = 1_000;
const kLongTaskGoalMs = 200;
const kContentTypes: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/x-icon" };

interface Load {
  shownMs: number;
  longestTaskMs: number;
}

async function coldLoad(dir: string): Promise<Load> {
  const browser = await launchChromium();
  try {
    await browser.context.route(`${kOrigin}/**`, async (route) => {
      const file = normalize(join(dir, new URL(route.request().url()).pathname));
      const body = await readFile(file.startsWith(dir) && extname(file) !== "" ? file : join(dir, "index.html")).catch(() => null);
      if (body === null) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({ status: 200, body, headers: { "content-type": kContentTypes[extname(file)] ?? "text/html" } });
    });
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    const engine = new FakeEngine();
    engine.storeManifest(manifestOf("1", Array.from({ length: kServices }, (_, i) => binaryService(`service-${i}`))));
    engine.instances.forEach((instance, i) => (instance.status = runningStatus(1000 + i, 8000 + i)));
    await routeFakeEngine(page, engine);
    await watchLongTasks(page);
    await page.addInitScript((count) => {
      const probe = window as unknown as { shownAt?: number };
      // The moment the last card is in the document, measured from navigation start (the time origin).
      new MutationObserver((_, observer) => {
        if (document.querySelectorAll("[data-testid=service-grid] [data-slot=card]").length < count) return;
        probe.shownAt = performance.now();
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    }, kServices);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: kThrottle });
    await page.goto(`${kOrigin}/`, { waitUntil: "commit" });
    await page.getByTestId("service-grid").locator("[data-slot=card]").nth(kServices - 1).waitFor({ timeout: 60_000 });
    const shownMs = await page.evaluate(() => (window as unknown as { shownAt: number }).shownAt);
    const longTasks = await longTasksSeen(page);
    return { shownMs, longestTaskMs: Math.max(0, ...longTasks) };
  } finally {
    await browser.close();
  }
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const dist = await buildInto();
let line: string;
try {
  const loads: Load[] = [];
  for (let i = 0; i < kLoads; i++) loads.push(await coldLoad(dist));
  line =
    `${kServices} services at ${kThrottle}× CPU throttling, median of ${kLoads} cold loads: ` +
    `dashboard shown ${median(loads.map((l) => l.shownMs)).toFixed(0)} ms (goal ≤ ${kShownGoalMs} ms), ` +
    `longest task ${median(loads.map((l) => l.longestTaskMs)).toFixed(0)} ms (goal ≤ ${kLongTaskGoalMs} ms)`;
} finally {
  await rm(dist, { recursive: true, force: true });
}
console.log(line);

describe(line, () => {
  bench("figures above (cold loads)", () => {}, { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 });
});
