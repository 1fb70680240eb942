// The suite's own set-up over a file whose first test runs past its limit.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["test/overrun-fixture/leak.fixture.ts"],
    setupFiles: ["test/support/overrun.ts"],
  },
});
