// The release interface against the real engine daemon as the build makes
// it, in this suite's own network namespace: a build whose download base is
// the page server itself, which also serves the default manifest and the
// archive of one binary service. First from a foreign origin (the engine
// refuses it, so the page never gets past connecting), then from the
// development origin: the first set-up, the card, its logs and its stop.
import type { ChildProcess } from "node:child_process";
import { execFile } from "node:child_process";
import { chmod, copyFile, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { serviceCardTexts } from "../../../src/components/service-card/texts";
import { connectionTexts, dashboardTexts } from "../../../src/pages/dashboard/dashboardTexts";
import { buildInto, uiDir } from "../../support/build";
import { cardOf, chooseInCard } from "./dashboard-pages";
import { kApi, startDaemon as startEngine } from "../daemon";
import { launchChromium, servePages, type Chromium, type PageServer } from "../support";

const run = promisify(execFile);

const kServicePort = 4101;
const kPatience = { timeout: 60_000 };
const kServiceName = "hello";
const kServiceLine = `fixture service listening on ${kServicePort}`;

let work: string;
let dist: string;
let devPages: PageServer;
let foreignPages: PageServer;
let daemon: ChildProcess;
let browser: Chromium;

/** The fixture manifest and the service's archive, beside the built pages. */
async function addFixtures(base: string): Promise<void> {
  const tree = join(work, "tree");
  await mkdir(join(tree, "bin"), { recursive: true });
  // The engine runs the program itself: the interpreter named in full, whatever PATH it passes on.
  const script = join(tree, "bin", kServiceName);
  await copyFile(join(uiDir, "test/real-engine/fixture-service.mjs"), join(tree, "bin", "service.mjs"));
  await writeFile(script, `#!/bin/sh\nexec "${process.execPath}" "$(dirname "$0")/service.mjs"\n`);
  await chmod(script, 0o755);
  await mkdir(join(dist, "fixtures"), { recursive: true });
  await run("tar", ["-czf", join(dist, "fixtures", `${kServiceName}.tar.gz`), "-C", tree, "bin"]);
  const manifest = {
    version: "1",
    services: {
      [kServiceName]: {
        label: "Hello",
        source: `${base}/fixtures/${kServiceName}.tar.gz`,
        type: "binary",
        binary: `bin/${kServiceName}`,
        port: kServicePort,
        env: { PORT: String(kServicePort) },
        health_check: { method: "http", endpoint: "/health", interval: "1s", timeout: "2s" },
      },
    },
  };
  await mkdir(join(dist, "brindle", "manifests"), { recursive: true });
  await writeFile(join(dist, "brindle", "manifests", "quellmar.json"), JSON.stringify(manifest));
}

async function startDaemon(): Promise<void> {
  daemon = await startEngine(join(work, "data"), join(work, "cache"), ["--reconcile-interval", "1s"]);
}

beforeAll(async () => {
  work = await mkdtemp(join(tmpdir(), "brindle-real-engine-"));
  const base = process.env.VITE_DOWNLOAD_BASE;
  process.env.VITE_DOWNLOAD_BASE = "http://localhost:4000";
  try {
    dist = await buildInto();
  } finally {
    if (base === undefined) delete process.env.VITE_DOWNLOAD_BASE;
    else process.env.VITE_DOWNLOAD_BASE = base;
  }
  await addFixtures("http://localhost:4000");
  devPages = await servePages(dist, 4000, { startPageForAnyPath: true });
  foreignPages = await servePages(dist, 4001, { startPageForAnyPath: true });
  await startDaemon();
  browser = await launchChromium();
}, 300_000);

afterAll(async () => {
  await browser?.close();
  if (daemon && daemon.exitCode === null) {
    const ended = new Promise((resolve) => daemon.once("exit", resolve));
    daemon.kill("SIGTERM");
    await ended;
  }
  await devPages?.close();
  await foreignPages?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
  if (work) await rm(work, { recursive: true, force: true });
}, 60_000);

async function curl(...args: string[]): Promise<{ status: string; body: string }> {
  const { stdout } = await run("curl", ["-s", "-w", "\n%{http_code}", ...args]);
  const cut = stdout.lastIndexOf("\n");
  return { body: stdout.slice(0, cut), status: stdout.slice(cut + 1) };
}

describe("the real engine", () => {
  let page: Page;

  it("refuses a foreign origin: the page stays on connecting for 10 s, and nothing is applied", async () => {
    page = await browser.context.newPage();
    await page.goto(`${foreignPages.origin}/`);
    await page.getByText(connectionTexts.startingTitle, { exact: true }).waitFor();
    await page.getByText(connectionTexts.connectingDescription, { exact: true }).waitFor();
    // Waiting is the point: nothing may change in these ten seconds.
    await page.waitForTimeout(10_000);
    expect(await page.getByText(connectionTexts.startingTitle, { exact: true }).isVisible()).toBe(true);
    expect(await page.getByText(dashboardTexts.subtitle).count()).toBe(0);
    await page.close();
    expect((await curl(`${kApi}/api/manifest`)).status).toBe("404");
    expect(await curl("-H", "Origin: http://localhost:4001", `${kApi}/api/orchestrator/status`)).toEqual({
      status: "403",
      body: '{"error":"Origin not allowed"}',
    });
    expect((await curl("-H", "Host: evil.test", `${kApi}/api/orchestrator/status`)).status).toBe("421");
  }, 60_000);

  it("from the development origin: sets itself up, runs the service healthy, shows its line and stops it", async () => {
    page = await browser.context.newPage();
    await page.goto(`${devPages.origin}/`);
    const card = cardOf(page, "Hello");
    await card.waitFor(kPatience);
    await card.getByText("RUNNING", { exact: true }).waitFor(kPatience);
    const health = card.getByText(serviceCardTexts.health, { exact: true }).locator("..");
    await health.getByText("Healthy", { exact: true }).waitFor(kPatience);
    // Green 700: green 600 reads at 3.3:1 on the white card.
    expect(await health.evaluate((el) => getComputedStyle(el).color)).toBe("rgb(21, 128, 61)");

    await chooseInCard(page, card, serviceCardTexts.viewLogs);
    // Once per start of the program: the engine may have restarted it before its first check passed.
    await page.getByTestId("log-body").getByText(kServiceLine).first().waitFor(kPatience);
    await page.keyboard.press("Escape");
    await page.getByTestId("log-viewer").waitFor({ state: "detached" });

    await chooseInCard(page, card, serviceCardTexts.stop);
    await page.getByRole("alertdialog").getByRole("button", { name: "Stop Service" }).click();
    await card.getByText("STOPPED", { exact: true }).waitFor(kPatience);
    await page.close();
  }, 180_000);
});
