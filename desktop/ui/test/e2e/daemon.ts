// The engine daemon of this build on 127.0.0.1:7333, as a UI developer runs
// it (the development server's origin admitted), for the suites and the
// benchmarks that bind that port in a network namespace of their own.
import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";

import { uiDir } from "../support/build";

/** The daemon that ctest names, or the one of the default build folder. */
export const kDaemon = process.env.BRINDLE_DAEMON ?? join(uiDir, "../../build/daemon/brindled");
export const kApi = "http://127.0.0.1:7333";

/** Resolves once the daemon listens; its output keeps being read, or its pipes would fill and stall it. */
export async function startDaemon(dataDir: string, cacheDir: string, extra: string[] = []): Promise<ChildProcess> {
  const args = ["run", "--api-enabled", "--api-port", "7333", "--allow-development-origin"];
  const daemon = spawn(kDaemon, [...args, "--data-dir", dataDir, "--cache-dir", cacheDir, ...extra], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  // Kept until it listens: what a failed start said.
  let output = "";
  let listening = false;
  await new Promise<void>((resolve, reject) => {
    // Only to end a hang: a busy machine takes many times an idle one's start.
    const timer = setTimeout(() => reject(new Error(`the daemon did not listen in 120 s: ${output}`)), 120_000);
    const read = (chunk: Buffer) => {
      if (listening) return;
      output += chunk.toString();
      if (output.includes("listening 127.0.0.1:7333")) {
        listening = true;
        clearTimeout(timer);
        resolve();
      }
    };
    daemon.stdout!.on("data", read);
    daemon.stderr!.on("data", read);
    daemon.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the daemon ended with ${code}: ${output}`));
    });
  });
  return daemon;
}
