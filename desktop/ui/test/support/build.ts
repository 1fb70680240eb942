// Builds of the interface for the tests and benchmarks, each into a fresh
// temporary directory with the project's own Vite settings.
import { mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { build } from "vite";

export const uiDir = fileURLToPath(new URL("../..", import.meta.url));

export interface BuildOptions {
  /** The folder the pages' paths are taken from; the interface's own by default. */
  root?: string;
  /** The pages to build, each an index.html below root; root's own index.html by default. */
  pages?: string[];
  /** "production" as `npm run build`, or "test" for test pages (.env.test, the test pages' classes). */
  mode?: "production" | "test";
}

export async function buildInto({ root = uiDir, pages, mode = "production" }: BuildOptions = {}): Promise<string> {
  const outDir = await mkdtemp(join(tmpdir(), "brindle-ui-build-"));
  // The test runner sets NODE_ENV=test, which would bundle the libraries'
  // development builds: larger and slower pages than the release's.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({
      configFile: join(uiDir, "vite.config.ts"),
      root,
      mode,
      logLevel: "warn",
      build: { outDir, emptyOutDir: true, ...(pages && { rollupOptions: { input: pages.map((page) => join(root, page)) } }) },
    });
  } finally {
    if (nodeEnv === undefined) delete process.env.NODE_ENV;
    else process.env.NODE_ENV = nodeEnv;
  }
  return outDir;
}
