import { fileURLToPath } from "node:url";

import { defineConfig } from "vitest/config";

const uiDir = fileURLToPath(new URL(".", import.meta.url));

// The Chromium suite: fixed loopback ports (7333, 4000, 4001, 9000), so one file at a time.
export default defineConfig({
  envDir: uiDir,
  test: {
    environment: "node",
    include: ["test/e2e/**/*.e2e.ts"],
    globalSetup: ["test/e2e/global-setup.ts"],
    fileParallelism: false,
    // Only to end a hung test: a loaded machine takes many times an idle one's time.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    // A page under a loaded machine takes more than a second to show a toast.
    expect: { poll: { timeout: 60_000 } },
  },
});
