// Lighthouse (12.2.3, from npm, pinned in bench/lighthouse's lock) over the
// release build served Brotli-compressed as the asset table holds it, with
// the fake engine's 20 running services: the desktop and the mobile
// performance scores and the accessibility score, each the median of a few
// runs, beside the goals (performance 98 on desktop and 90 on mobile,
// accessibility 100). Lighthouse launches Debian's chromium itself, a fresh
// profile each run. It binds 4000 (the page origin the engine admits) and
// 7333 (the engine's port), so it runs in a network namespace of its own:
// `bench/ui/lighthouse-scores` starts it there. Lighthouse simulates its
// throttling from an unthrottled load, so give the load average beside the
// figures.
import { spawn } from "node:child_process";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { loadavg, tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

import { createRequire } from "node:module";

import { binaryService, FakeEngine, manifestOf, runningStatus, serveFakeEngine } from "../../desktop/ui/test/fake-engine";
import { kChromiumFlags, kChromiumPath, kContentTypes } from "../../desktop/ui/test/e2e/support";
import { buildInto, uiDir } from "../../desktop/ui/test/support/build";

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
  score: number | null;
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
const kServices = 20;
const kRuns = Number(process.env.BRINDLE_LIGHTHOUSE_RUNS ?? 3);
const kGoals = { desktop: 98, mobile: 90, accessibility: 100 };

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
  accessibility: number;
  metrics: Record<string, string>;
  failedAccessibility: string[];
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
    const metrics = Object.fromEntries(
      ["first-contentful-paint", "largest-contentful-paint", "total-blocking-time", "speed-index", "cumulative-layout-shift"].map((id) => [
        id,
        audits[id]?.displayValue ?? "?",
      ]),
    );
    const failedAccessibility = (categories.accessibility?.auditRefs ?? [])
      .filter((ref: { id: string; weight: number }) => ref.weight > 0 && audits[ref.id]?.score !== null && (audits[ref.id]?.score ?? 1) < 1)
      .map((ref: { id: string }) => ref.id);
    return {
      performance: Math.round((categories.performance?.score ?? 0) * 100),
      accessibility: Math.round((categories.accessibility?.score ?? 0) * 100),
      metrics,
      failedAccessibility,
    };
  } finally {
    await chrome.close();
  }
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const dist = await buildInto();
const engine = new FakeEngine();
engine.storeManifest(manifestOf("1", Array.from({ length: kServices }, (_, i) => binaryService(`service-${i}`))));
engine.instances.forEach((instance, i) => (instance.status = runningStatus(1000 + i, 8000 + i)));
const engineServer = await serveFakeEngine(engine);
const pages = await serveBrotli(dist);
try {
  const load = loadavg().map((l) => l.toFixed(2)).join(" ");
  for (const form of ["desktop", "mobile"] as const) {
    const runs: Run[] = [];
    for (let i = 0; i < kRuns; i++) runs.push(await lighthouseRun(form));
    const last = runs[runs.length - 1];
    const performance = median(runs.map((run) => run.performance));
    const accessibility = median(runs.map((run) => run.accessibility));
    console.log(
      `Lighthouse ${form}, ${kServices} services, median of ${kRuns}: performance ${performance} (goal ≥ ${kGoals[form]}; runs ${runs
        .map((run) => run.performance)
        .join(", ")}), accessibility ${accessibility} (goal ${kGoals.accessibility})`,
    );
    console.log(`  last run: ${Object.entries(last.metrics).map(([id, value]) => `${id} ${value}`).join(", ")}`);
    if (last.failedAccessibility.length > 0) console.log(`  accessibility audits below full marks: ${last.failedAccessibility.join(", ")}`);
  }
  console.log(`load average at the start: ${load}; at the end: ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
} finally {
  await pages.close();
  await engineServer.close();
  await rm(dist, { recursive: true, force: true });
}
