import { fileURLToPath } from "node:url";

import tailwindcss from "tailwindcss";
import { defineConfig } from "vitest/config";

import { chunkFileNames, kHashPattern } from "./chunk-names";
import { tailwindConfig } from "./tailwind.config";

const uiDir = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig(({ mode }) => ({
  // The .env files sit here whatever root a build is given (the test pages have their own).
  envDir: uiDir,
  base: "/",
  // JSX through the bundler's built-in transform with React's automatic runtime.
  esbuild: { jsx: "automatic" },
  css: {
    postcss: {
      // The test pages' classes join the style sheet of their own builds only.
      plugins: [tailwindcss(tailwindConfig(uiDir, mode === "test" ? [`${uiDir}test/**/*.{ts,tsx,html}`] : []))],
    },
  },
  // The desktop shell's development build loads http://localhost:4000/; another port would be a blank window.
  server: { port: 4000, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: true,
    rollupOptions: {
      onwarn(warning, warn) {
        // The libraries' "use client" marks are for server rendering, which this interface has none of.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        // Letters and digits only: the default alphabet also has "-" and "_".
        hashCharacters: "base36",
        entryFileNames: `assets/[name]-${kHashPattern}.js`,
        chunkFileNames: chunkFileNames(uiDir),
        assetFileNames: `assets/[name]-${kHashPattern}[extname]`,
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["test/unit/**/*.test.{ts,tsx}"],
  },
}));
