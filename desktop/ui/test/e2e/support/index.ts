// What the Chromium tests share: the pages built with the project's own Vite
// settings, loopback servers for them, and Debian's Chromium.
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";

import { chromium, type BrowserContext } from "playwright-core";


/** Debian's chromium package; never a downloaded browser. */
export const kChromiumPath = "/usr/bin/chromium";

// Without the last five, Chromium keeps dialling out (QUIC probes, component
// and safe-browsing updates, sync) on a machine that has no network.
export const kChromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const kContentTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".txt": "text/plain; charset=utf-8",
};

export interface PageServer {
  origin: string;
  close(): Promise<void>;
}

export interface ServeOptions {
  /** Answers a path that names no file with the start page, as the desktop window's asset table does. */
  startPageForAnyPath?: boolean;
}

/** Serves a built directory on 127.0.0.1 at a port (0: any free one); its origin is http://localhost:<port>. */
export async function servePages(dir: string, port: number, { startPageForAnyPath = false }: ServeOptions = {}): Promise<PageServer> {
  const server: Server = createServer((request, response) => {
    void (async () => {
      const path = new URL(request.url ?? "/", "http://localhost").pathname;
      const file = normalize(join(dir, path.endsWith("/") ? `${path}index.html` : path));
      if (!file.startsWith(dir)) {
        response.writeHead(404).end();
        return;
      }
      const send = async (path: string) => {
        const body = await readFile(path);
        response.writeHead(200, { "content-type": kContentTypes[extname(path)] ?? "application/octet-stream" });
        response.end(body);
      };
      try {
        await send(file);
      } catch {
        if (startPageForAnyPath) await send(join(dir, "index.html")).catch(() => response.writeHead(404).end());
        else response.writeHead(404).end();
      }
    })();
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve());
  });
  return {
    origin: `http://localhost:${(server.address() as AddressInfo).port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export interface Chromium {
  context: BrowserContext;
  close(): Promise<void>;
}

/**
 * How long a page may take to show what a test waits for: only to end a hung
 * test, since a loaded machine takes many times an idle one's second.
 */
export const kPatienceMs = 60_000;

/** Chromium headless with a fresh profile of its own, removed again on close. */
export async function launchChromium(): Promise<Chromium> {
  const userDataDir = await mkdtemp(join(tmpdir(), "brindle-ui-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: kChromiumPath,
    headless: true,
    args: kChromiumFlags,
  });
  context.setDefaultTimeout(kPatienceMs);
  return {
    context,
    close: async () => {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}
