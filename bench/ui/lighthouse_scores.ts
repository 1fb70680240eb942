// Lighthouse (12.2.3, from npm, pinned in bench/lighthouse's lock) over the
// release build served Brotli-compressed as the asset table holds it: the
// desktop and the mobile performance scores with their Total Blocking Time,
// and the accessibility score, each the median of a few runs, beside the
// goals; first with the fake engine's 20 running services, then with the
// engine daemon of this build running 8 and 100 services of the kinds a
// manifest holds (engine_fleet.ts), whose health checks move records between
// polls. With the 100 it also leaves the dashboard alone for a minute of
// polls in Chromium and reports the longest task (a 'longtask'
// PerformanceObserver) beside the goal of 50 ms. Lighthouse launches
// Debian's chromium itself, a fresh profile each run. It binds 4000 (the
// page origin the engine admits), 7333 (the engine's port), 4100 and 5000
// on (the fleet's archives and services), so it runs in a network namespace
// of its own: `bench/ui/lighthouse-scores` starts it there. Lighthouse
// simulates its throttling from an unthrottled load, so give the load
// average beside the figures.
//   BRINDLE_LIGHTHOUSE_RUNS     runs per score (3)
//   BRINDLE_LIGHTHOUSE_SETUPS   which of "20", "8", "100" (all)
//   BRINDLE_IDLE_MS             the idle window (60000)
import { spawn } from "node:child_process";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { loadavg, tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

import { createRequire } from "node:module";

import { binaryService, FakeEngine, manifestOf, runningStatus, serveFakeEngine } from "../../desktop/ui/test/fake-engine";
import { kChromiumFlags, kChromiumPath, kContentTypes, launchChromium as launchPlaywright } from "../../desktop/ui/test/e2e/support";
import { buildInto, uiDir } from "../../desktop/ui/test/support/build";
import { startEngineFleet } from "./engine_fleet";
import { forgetLongTasks, longTasksSeen, watchLongTasks } from "./long_tasks";

// What this script uses of Lighthouse's interface: it is installed only for
// the benchmarks (scripts/install-deps --bench), so the web UI's type check
// cannot read its own types.
interface Flags {
  port: number;
  output: "json";
  logLevel: "error";
  onlyCategories: string[];
}
interface Audit {
  displayValue?: string;
  numericValue?: number;
  score: number | null;
  details?: { items?: AuditItem[] };
}
// A row of the long tasks' table.
interface AuditItem {
  startTime?: number;
  duration?: number;
}
interface Category {
  score: number | null;
  auditRefs: { id: string; weight: number }[];
}
interface Lighthouse {
  default: (url: string, flags: Flags, config?: unknown) => Promise<{ lhr: { categories: Record<string, Category | undefined>; audits: Record<string, Audit | undefined> } } | undefined>;
  desktopConfig: unknown;
}
const kLighthouseDir = join(uiDir, "../../bench/lighthouse");
const { default: lighthouse, desktopConfig } = (await import(createRequire(join(kLighthouseDir, "package.json")).resolve("lighthouse"))) as Lighthouse;

const kPagePort = 4000;
const kRuns = Number(process.env.BRINDLE_LIGHTHOUSE_RUNS ?? 3);
const kIdleMs = Number(process.env.BRINDLE_IDLE_MS ?? 60_000);
const kSettleMs = 5_000;
const kLongTaskGoalMs = 50;
const kAccessibilityGoal = 100;

interface Setup {
  name: string;
  services: number;
  goals: { desktop: number; mobile: number };
  /** Whether an idle minute of polls is measured too. */
  idle: boolean;
  start(): Promise<{ close(): Promise<void> }>;
}

/** The fake engine's running services, none of them health-checked: the page's own cost alone. */
async function startFakeEngine(count: number) {
  const engine = new FakeEngine();
  engine.storeManifest(manifestOf("1", Array.from({ length: count }, (_, i) => binaryService(`service-${i}`))));
  engine.instances.forEach((instance, i) => (instance.status = runningStatus(1000 + i, 8000 + i)));
  return serveFakeEngine(engine);
}

const kSetups: Setup[] = [
  { name: "fake engine", services: 20, goals: { desktop: 98, mobile: 90 }, idle: false, start: () => startFakeEngine(20) },
  { name: "engine daemon", services: 8, goals: { desktop: 98, mobile: 90 }, idle: false, start: () => startEngineFleet(8) },
  { name: "engine daemon", services: 100, goals: { desktop: 95, mobile: 85 }, idle: true, start: () => startEngineFleet(100) },
];
const kChosen = process.env.BRINDLE_LIGHTHOUSE_SETUPS?.split(",").map(Number);

async function filesOf(dir: string, prefix = ""): Promise<string[]> {
  const entries = await readdir(join(dir, prefix), { withFileTypes: true });
  const nested = await Promise.all(
    entries.map((entry) => (entry.isDirectory() ? filesOf(dir, join(prefix, entry.name)) : Promise.resolve([join(prefix, entry.name)]))),
  );
  return nested.flat();
}

/** The build as the asset table answers it: Brotli at quality 11, the start page for a path it does not hold. */
async function serveBrotli(dist: string) {
  const table = new Map<string, Buffer>();
  for (const file of await filesOf(dist)) {
    const plain = await readFile(join(dist, file));
    table.set(`/${file}`, brotliCompressSync(plain, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }));
  }
  const server = createServer((request, response) => {
    const path = normalize(new URL(request.url ?? "/", "http://localhost").pathname);
    const key = table.has(path) ? path : "/index.html";
    response.writeHead(200, { "content-type": kContentTypes[extname(key)] ?? "text/html", "content-encoding": "br" });
    response.end(table.get(key));
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(kPagePort, "127.0.0.1", () => resolve());
  });
  return { close: () => new Promise<void>((resolve) => server.close(() => resolve())) };
}

interface Run {
  performance: number;
  blockingMs: number;
  accessibility: number;
  metrics: Record<string, string>;
  failedAccessibility: string[];
  /** The main thread's tasks over 50 ms in Lighthouse's simulation: start and length, ms. */
  longTasks: string[];
}

/** Chromium with a fresh profile and a debugging port of its own choice, which it prints. */
async function launchChromium() {
  const profile = await mkdtemp(join(tmpdir(), "brindle-lighthouse-"));
  const chromium = spawn(kChromiumPath, [...kChromiumFlags, `--user-data-dir=${profile}`, "--remote-debugging-port=0", "about:blank"], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  const port = await new Promise<number>((resolve, reject) => {
    let seen = "";
    chromium.stderr.on("data", (data: Buffer) => {
      seen += data.toString();
      const found = /DevTools listening on ws:\/\/[^:]+:(\d+)\//.exec(seen);
      if (found) resolve(Number(found[1]));
    });
    chromium.once("exit", (code) => reject(new Error(`chromium ended (${code}) before its debugging port showed: ${seen}`)));
  });
  return {
    port,
    close: async () => {
      const ended = new Promise((resolve) => chromium.once("exit", resolve));
      chromium.kill();
      await ended;
      await rm(profile, { recursive: true, force: true });
    },
  };
}

async function lighthouseRun(form: "desktop" | "mobile"): Promise<Run> {
  const chrome = await launchChromium();
  try {
    const flags: Flags = { port: chrome.port, output: "json", logLevel: "error", onlyCategories: ["performance", "accessibility"] };
    const result = await lighthouse(`http://localhost:${kPagePort}/`, flags, form === "desktop" ? desktopConfig : undefined);
    if (!result) throw new Error("Lighthouse gave no result");
    const { categories, audits } = result.lhr;
    const blockingMs = audits["total-blocking-time"]?.numericValue ?? Number.NaN;
    const metrics = Object.fromEntries(
      ["first-contentful-paint", "largest-contentful-paint", "total-blocking-time", "speed-index", "cumulative-layout-shift"].map((id) => [
        id,
        audits[id]?.displayValue ?? "?",
      ]),
    );
    const failedAccessibility = (categories.accessibility?.auditRefs ?? [])
      .filter((ref: { id: string; weight: number }) => ref.weight > 0 && audits[ref.id]?.score !== null && (audits[ref.id]?.score ?? 1) < 1)
      .map((ref: { id: string }) => ref.id);
    const longTasks = (audits["long-tasks"]?.details?.items ?? []).map(
      (task) => `${(task.startTime ?? 0).toFixed(0)}+${(task.duration ?? 0).toFixed(0)}`,
    );
    return {
      performance: Math.round((categories.performance?.score ?? 0) * 100),
      longTasks,
      blockingMs,
      accessibility: Math.round((categories.accessibility?.score ?? 0) * 100),
      metrics,
      failedAccessibility,
    };
  } finally {
    await chrome.close();
  }
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const loadAverage = () => loadavg().map((l) => l.toFixed(2)).join(" ");

interface IdleFigures {
  longestTaskMs: number;
  longTasks: number;
  busyPercent: number;
}

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  dur?: number;
  args?: { name?: string };
}

/** The longest task of the page's main thread in a trace of it (the renderer's busiest main thread). */
function longestMainTaskMs(events: TraceEvent[]): number {
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const tasks = new Map<string, number[]>();
  for (const e of events) {
    const thread = `${e.pid}:${e.tid}`;
    if (e.name !== "RunTask" || e.ph !== "X" || !mains.has(thread)) continue;
    tasks.set(thread, [...(tasks.get(thread) ?? []), (e.dur ?? 0) / 1000]);
  }
  const busiest = [...tasks.values()].sort((a, b) => b.length - a.length)[0] ?? [];
  return Math.max(0, ...busiest);
}

/**
 * The dashboard left alone for `kIdleMs` of polls, after the cards showed
 * and a few polls went by: its longest task (from a trace: the observer
 * reports only those over 50 ms), how many passed 50 ms (the 'longtask'
 * observer), and the renderer's busy share (CDP's TaskDuration).
 */
async function idleMinute(services: number): Promise<IdleFigures> {
  const browser = await launchPlaywright();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    await watchLongTasks(page);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await page.goto(`http://localhost:${kPagePort}/`);
    await page.getByTestId("service-grid").waitFor();
    await page.waitForFunction((count) => document.querySelectorAll("[data-testid=service-grid] > [data-slot=card]").length === count, services);
    await page.waitForTimeout(kSettleMs);
    const taskSeconds = async () => {
      const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
      return metrics.find((metric) => metric.name === "TaskDuration")!.value;
    };
    const events: TraceEvent[] = [];
    cdp.on("Tracing.dataCollected", ({ value }) => void events.push(...(value as unknown as TraceEvent[])));
    await cdp.send("Tracing.start", { categories: "disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
    await forgetLongTasks(page);
    const before = await taskSeconds();
    const started = Date.now();
    await page.waitForTimeout(kIdleMs);
    const busy = (await taskSeconds()) - before;
    const elapsed = (Date.now() - started) / 1000;
    const longTasks = await longTasksSeen(page);
    const traced = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await traced;
    return {
      longestTaskMs: longestMainTaskMs(events),
      longTasks: longTasks.filter((ms) => ms > kLongTaskGoalMs).length,
      busyPercent: (100 * busy) / elapsed,
    };
  } finally {
    await browser.close();
  }
}

async function measure(setup: Setup): Promise<void> {
  const what = `${setup.services} services (${setup.name})`;
  for (const form of ["desktop", "mobile"] as const) {
    const runs: Run[] = [];
    for (let i = 0; i < kRuns; i++) runs.push(await lighthouseRun(form));
    const last = runs[runs.length - 1];
    const performance = median(runs.map((run) => run.performance));
    const accessibility = median(runs.map((run) => run.accessibility));
    const blocking = median(runs.map((run) => run.blockingMs));
    console.log(
      `Lighthouse ${form}, ${what}, median of ${kRuns}: performance ${performance} (goal ≥ ${setup.goals[form]}; runs ${runs
        .map((run) => run.performance)
        .join(", ")}), total blocking time ${blocking.toFixed(0)} ms (runs ${runs.map((run) => run.blockingMs.toFixed(0)).join(", ")}), ` +
        `accessibility ${accessibility} (goal ${kAccessibilityGoal})`,
    );
    console.log(`  last run: ${Object.entries(last.metrics).map(([id, value]) => `${id} ${value}`).join(", ")}`);
    console.log(`  its long tasks in the simulation (start+length, ms): ${last.longTasks.join(" ") || "none"}`);
    if (last.failedAccessibility.length > 0) console.log(`  accessibility audits below full marks: ${last.failedAccessibility.join(", ")}`);
  }
  if (setup.idle) {
    const idle = await idleMinute(setup.services);
    console.log(
      `Idle ${kIdleMs / 1000} s of polls, ${what}: longest task ${idle.longestTaskMs.toFixed(0)} ms (goal ≤ ${kLongTaskGoalMs} ms), ` +
        `${idle.longTasks} tasks over ${kLongTaskGoalMs} ms, renderer busy ${idle.busyPercent.toFixed(2)} %`,
    );
  }
}

const dist = await buildInto();
const pages = await serveBrotli(dist);
try {
  const load = loadAverage();
  for (const setup of kSetups.filter((each) => !kChosen || kChosen.includes(each.services))) {
    const engine = await setup.start();
    try {
      await measure(setup);
    } finally {
      await engine.close();
    }
  }
  console.log(`load average at the start: ${load}; at the end: ${loadAverage()}`);
} finally {
  await pages.close();
  await rm(dist, { recursive: true, force: true });
}
