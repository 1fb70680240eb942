// An idle dashboard in Debian's Chromium: the release build with 4 and 100
// running services of the fake engine (a fifth of them health-checked on
// each 2 s poll, as a 10 s check interval spreads them), left alone for a
// minute. Figures: the renderer's main-thread busy share (CDP
// Performance.getMetrics TaskDuration over the minute), its longest task, and
// its layouts and style recalculations in the minute (LayoutCount,
// RecalcStyleCount: a tick of the running times lays out only their texts,
// but still counts one).
// Goals: busy at most 0.5 % with 4 services and 1 % with 100; no task over
// 50 ms. Beside the busy share, the main thread's CPU time (ThreadTime) in the
// minute: on a loaded machine a task waits for a core and its wall time
// grows, its CPU time far less. Nothing binds a port: the page's origin and the engine's are both
// Playwright routes. Run by `make bench` (vitest bench, from desktop/ui).
import { readFile, rm } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

import { bench, describe } from "vitest";

import { binaryService, FakeEngine, manifestOf, routeFakeEngine, runningStatus, staticService } from "../../desktop/ui/test/fake-engine";
import { launchChromium, type Chromium } from "../../desktop/ui/test/e2e/support";
import { buildInto } from "../../desktop/ui/test/support/build";
import { forgetLongTasks, longTasksSeen, watchLongTasks } from "./long_tasks";

const kOrigin = "http://localhost:4000";
const kIdleMs = Number(process.env.BRINDLE_IDLE_MS ?? 60_000);
const kSettleMs = 5_000;
const kGoals: Record<number, number> = { 4: 0.5, 100: 1 };
const kLongTaskGoalMs = 50;
const kContentTypes: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/x-icon" };

async function routePages(context: Chromium["context"], dir: string): Promise<void> {
  await context.route(`${kOrigin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = normalize(join(dir, path));
    const body = await readFile(file.startsWith(dir) && extname(file) !== "" ? file : join(dir, "index.html")).catch(() => null);
    if (body === null) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, body, headers: { "content-type": kContentTypes[extname(file)] ?? "text/html" } });
  });
}

const kPollMs = 2_000;
const kCheckIntervalMs = 10_000;
const kChecksPerPoll = kCheckIntervalMs / kPollMs;

/**
 * Services that have run and been checked for a while: each already has the
 * check times an engine reports, spread over the check interval as the
 * polls below go on moving them. (Without them, each service's first check
 * in the measured minute brought its next-check hover box in: a one-time
 * change of every card, not the idle page.)
 */
function engineWith(count: number): FakeEngine {
  const engine = new FakeEngine();
  engine.storeManifest(
    manifestOf("1", Array.from({ length: count }, (_, i) => (i % 4 === 0 ? staticService(`site-${i}`, 8000 + i) : binaryService(`service-${i}`)))),
  );
  const now = Date.now();
  engine.instances.forEach((instance, i) => {
    const lastCheck = now - (kChecksPerPoll - (i % kChecksPerPoll)) * kPollMs;
    instance.status = runningStatus(1000 + i, 8000 + i);
    instance.status.health = {
      ...instance.status.health,
      status: "healthy",
      last_check: new Date(lastCheck).toISOString(),
      next_check: new Date(lastCheck + kCheckIntervalMs).toISOString(),
    };
  });
  return engine;
}

/**
 * The services whose check falls in this poll: their health times move, as
 * the engine's checks move them. Each is checked again as its next check
 * falls due (a tenth a poll left each next check passed for 10 s, and the
 * cards took their next-check boxes out and in again, as no engine would).
 */
function checkSome(engine: FakeEngine, round: number): void {
  const now = Date.now();
  engine.instances.forEach((instance, i) => {
    if (i % kChecksPerPoll !== round % kChecksPerPoll) return;
    instance.status.health = {
      ...instance.status.health,
      last_check: new Date(now).toISOString(),
      next_check: new Date(now + kCheckIntervalMs).toISOString(),
    };
  });
}

interface Figures {
  busyPercent: number;
  cpuPercent: number;
  longestTaskMs: number;
  layouts: number;
  styleRecalcs: number;
}

async function idleMinute(dir: string, count: number): Promise<Figures> {
  const browser = await launchChromium();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    const engine = engineWith(count);
    await routePages(browser.context, dir);
    await routeFakeEngine(page, engine);
    await watchLongTasks(page);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await page.goto(`${kOrigin}/`);
    await page.getByTestId("service-grid").waitFor({ timeout: 60_000 });
    let round = 0;
    const checks = setInterval(() => checkSome(engine, round++), kPollMs);
    try {
      await page.waitForTimeout(kSettleMs);
      const metrics = async () => {
        const { metrics: all } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
        const value = (name: string) => all.find((metric) => metric.name === name)!.value;
        return { task: value("TaskDuration"), cpu: value("ThreadTime"), layouts: value("LayoutCount"), styleRecalcs: value("RecalcStyleCount") };
      };
      await forgetLongTasks(page);
      const before = await metrics();
      const started = Date.now();
      await page.waitForTimeout(kIdleMs);
      const after = await metrics();
      const elapsed = (Date.now() - started) / 1000;
      const longTasks = await longTasksSeen(page);
      return {
        busyPercent: (100 * (after.task - before.task)) / elapsed,
        cpuPercent: (100 * (after.cpu - before.cpu)) / elapsed,
        longestTaskMs: Math.max(0, ...longTasks),
        layouts: after.layouts - before.layouts,
        styleRecalcs: after.styleRecalcs - before.styleRecalcs,
      };
    } finally {
      clearInterval(checks);
    }
  } finally {
    await browser.close();
  }
}

const dist = await buildInto();
const lines: string[] = [];
try {
  for (const count of [4, 100]) {
    const { busyPercent, cpuPercent, longestTaskMs, layouts, styleRecalcs } = await idleMinute(dist, count);
    lines.push(
      `${count} services, idle ${kIdleMs / 1000} s: renderer busy ${busyPercent.toFixed(2)} % (goal ≤ ${kGoals[count]} %; CPU ${cpuPercent.toFixed(2)} %), ` +
        `longest task ${longestTaskMs.toFixed(0)} ms (goal ≤ ${kLongTaskGoalMs} ms), ${layouts} layouts, ${styleRecalcs} style recalculations`,
    );
  }
} finally {
  await rm(dist, { recursive: true, force: true });
}
for (const line of lines) console.log(line);

describe(lines.join("; "), () => {
  bench("figures above (one idle minute each)", () => {}, { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 });
});
