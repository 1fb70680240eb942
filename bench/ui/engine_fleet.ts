// The engine daemon of this build running a manifest of N services of the
// kinds a user's manifest holds, for the web UI's benchmarks: static sites
// (served by the engine), HTTP services checked on /health (a third of them
// flaky: unhealthy for 20 s of each minute, never restarted, so their
// health moves), TCP-checked workers, exec-checked jobs and log-pattern
// checked loggers, in tenths of 2, 3, 2, 2 and 1, with check intervals of
// 10 to 30 s, so that each 2 s poll finds some records moved. The binary services are one small Python
// program (fleet_service.py). The archives come from a loopback server of
// this module; the daemon binds 7333, so the caller runs in a network
// namespace of its own (bench/ui/lighthouse-scores).
import { execFile, type ChildProcess } from "node:child_process";
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { kApi, startDaemon } from "../../desktop/ui/test/e2e/daemon";

const run = promisify(execFile);

const kArchivePort = 4100;
const kFirstServicePort = 5000;
const kProgram = fileURLToPath(new URL("fleet_service.py", import.meta.url));
// Only to end a hang: on a loaded machine a hundred starts take minutes.
const kSettleLimitMs = 600_000;

type Loose = Record<string, unknown>;

/** The manifest's service `i`: its kind follows its last digit. */
function fleetService(i: number, archives: string, work: string): [string, Loose] {
  const port = kFirstServicePort + i;
  const binary = (name: string, label: string, healthCheck: Loose, extra: Loose = {}): [string, Loose] => [
    name,
    {
      label,
      description: `Fleet service ${i}`,
      source: `${archives}/service.tar.gz`,
      type: "binary",
      binary: "bin/fleet-service",
      port,
      env: { PORT: String(port), READY_FILE: join(work, `${name}.ready`), ...((extra.env as Loose | undefined) ?? {}) },
      health_check: healthCheck,
      ...(extra.restart ? { restart: extra.restart } : {}),
    },
  ];
  switch (i % 10) {
    case 0:
    case 1:
      return [
        `site-${i}`,
        {
          label: `Site ${i}`,
          description: "A static site the engine serves",
          source: `${archives}/site.tar.gz`,
          type: "static",
          port,
          health_check: { method: "tcp", interval: "20s" },
        },
      ];
    case 2:
    case 3:
      return binary(`api-${i}`, `API ${i}`, { method: "http", endpoint: "/health", interval: "10s", timeout: "2s" });
    case 4:
      return binary(
        `flaky-${i}`,
        `Flaky ${i}`,
        { method: "http", endpoint: "/health", interval: "10s", timeout: "2s", retries: 1 },
        { env: { PERIOD: "60", DOWN: "20" }, restart: { mode: "never" } },
      );
    case 5:
    case 6:
      return binary(`worker-${i}`, `Worker ${i}`, { method: "tcp", interval: "15s" });
    case 7:
    case 8:
      return binary(`job-${i}`, `Job ${i}`, {
        method: "exec",
        command: ["/usr/bin/test", "-f", join(work, `job-${i}.ready`)],
        interval: "30s",
      });
    default:
      return binary(`logger-${i}`, `Logger ${i}`, { method: "logpattern", pattern: "listening on", indicates_health: true, interval: "10s" });
  }
}

async function makeArchives(work: string): Promise<Map<string, Buffer>> {
  const service = join(work, "service-tree");
  await mkdir(join(service, "bin"), { recursive: true });
  await copyFile(kProgram, join(service, "bin", "fleet-service"));
  await chmod(join(service, "bin", "fleet-service"), 0o755);
  const site = join(work, "site-tree");
  await mkdir(site, { recursive: true });
  await writeFile(join(site, "index.html"), "<!doctype html><title>Site</title><p>A fleet site.</p>\n");
  await run("tar", ["-czf", join(work, "service.tar.gz"), "-C", service, "bin"]);
  await run("tar", ["-czf", join(work, "site.tar.gz"), "-C", site, "index.html"]);
  return new Map([
    ["/service.tar.gz", await readFile(join(work, "service.tar.gz"))],
    ["/site.tar.gz", await readFile(join(work, "site.tar.gz"))],
  ]);
}

async function serveArchives(archives: Map<string, Buffer>): Promise<Server> {
  const server = createServer((request, response) => {
    const body = archives.get(request.url ?? "");
    if (!body) return void response.writeHead(404).end();
    response.writeHead(200, { "content-type": "application/gzip" }).end(body);
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(kArchivePort, "127.0.0.1", () => resolve());
  });
  return server;
}


async function api(path: string, init?: RequestInit): Promise<unknown> {
  const response = await fetch(`${kApi}${path}`, init);
  if (!response.ok) throw new Error(`${init?.method ?? "GET"} ${path}: ${response.status} ${await response.text()}`);
  return response.json();
}

interface Listed {
  name: string;
  status?: { state?: string; health?: { status?: string } };
}

/** Every service running and checked at least once; what was seen when it takes too long. */
async function untilSettled(count: number): Promise<void> {
  const deadline = Date.now() + kSettleLimitMs;
  let seen = "";
  while (Date.now() < deadline) {
    const { data } = (await api("/api/services")) as { data: Listed[] };
    const waiting = data.filter((s) => s.status?.state !== "Running" || (s.status.health?.status ?? "unknown") === "unknown");
    if (data.length === count && waiting.length === 0) return;
    seen = `${data.length} listed, waiting for ${waiting.map((s) => `${s.name} (${s.status?.state}, ${s.status?.health?.status})`).join(", ")}`;
    await new Promise((resolve) => setTimeout(resolve, 1_000));
  }
  throw new Error(`the fleet did not settle in ${kSettleLimitMs / 1000} s: ${seen}`);
}

export interface EngineFleet {
  close(): Promise<void>;
}

/** The daemon on 127.0.0.1:7333 with `count` services, once all run and have been checked. */
export async function startEngineFleet(count: number): Promise<EngineFleet> {
  const work = await mkdtemp(join(tmpdir(), "brindle-ui-fleet-"));
  const archives = await serveArchives(await makeArchives(work));
  const base = `http://127.0.0.1:${kArchivePort}`;
  let daemon: ChildProcess | undefined;
  const close = async () => {
    if (daemon && daemon.exitCode === null) {
      const ended = new Promise((resolve) => daemon!.once("exit", resolve));
      daemon.kill("SIGTERM");
      await ended;
    }
    await new Promise<void>((resolve) => archives.close(() => resolve()));
    await rm(work, { recursive: true, force: true });
  };
  try {
    daemon = await startDaemon(join(work, "data"), join(work, "cache"));
    const services = Object.fromEntries(Array.from({ length: count }, (_, i) => fleetService(i, base, work)));
    await api("/api/manifest", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ version: "1", services }) });
    await untilSettled(count);
  } catch (error) {
    await close();
    throw error;
  }
  return { close };
}
