import { fileURLToPath } from "node:url";

import { defineConfig } from "vitest/config";

const uiDir = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  // The .env files sit here whatever root a build is given (the e2e harness has its own).
  envDir: uiDir,
  // JSX through the bundler's built-in transform with React's automatic runtime.
  esbuild: { jsx: "automatic" },
  // The desktop shell's development build loads http://localhost:4000/; another port would be a blank window.
  server: { port: 4000, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true },
  test: {
    environment: "jsdom",
    include: ["test/unit/**/*.test.ts"],
  },
});
