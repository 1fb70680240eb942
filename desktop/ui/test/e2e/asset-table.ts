// The page served from the compiled asset table instead of a build folder:
// ctest's ui_asset_table_flows sets BRINDLE_ASSET_HTTP_SERVER to the
// asset_http_server program and runs the flows whose file names hold
// "asset-table", "gate" or "route" again, so that they see exactly what the
// desktop window is answered (keys, content types, the start page for every
// route). Such a flow serves its page with serveAssetTable when
// kAssetHttpServer is set.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import type { PageServer } from "./support";

export const kAssetHttpServer: string | undefined = process.env.BRINDLE_ASSET_HTTP_SERVER;

/** asset_http_server on 127.0.0.1 at a port; its origin is http://localhost:<port>. */
export async function serveAssetTable(port: number): Promise<PageServer> {
  if (!kAssetHttpServer) throw new Error("BRINDLE_ASSET_HTTP_SERVER is not set");
  const server = spawn(kAssetHttpServer, ["--port", String(port)], { stdio: ["ignore", "pipe", "inherit"] });
  const ended = new Promise<void>((resolve) => server.once("exit", () => resolve()));
  await new Promise<void>((resolve, reject) => {
    const lines = createInterface({ input: server.stdout! });
    lines.once("line", (line) => (line.startsWith("listening ") ? resolve() : reject(new Error(line))));
    server.once("exit", (code) => reject(new Error(`asset_http_server ended with ${code}`)));
  });
  return {
    origin: `http://localhost:${port}`,
    close: async () => {
      server.kill("SIGTERM");
      await ended;
    },
  };
}
