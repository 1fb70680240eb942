import { fileURLToPath } from "node:url";

import tailwindcss from "tailwindcss";
import type { Plugin, Rollup } from "vite";
import { defineConfig } from "vitest/config";

import { chunkFileNames, kHashPattern } from "./chunk-names";
import { tailwindConfig } from "./tailwind.config";
import { workersWithinLoad } from "./test/support/workers";

const uiDir = fileURLToPath(new URL(".", import.meta.url));

// The window opens on "/": its page module and the chunks it imports are
// fetched beside the main bundle instead of after it has run.
const kFirstPage = `${uiDir}src/pages/index/index.tsx`;

function preloadFirstPage(): Plugin {
  return {
    name: "preload-first-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, { bundle, chunk: entry }) {
        const chunks = Object.values(bundle ?? {}).filter((file): file is Rollup.OutputChunk => file.type === "chunk");
        const page = chunks.find((chunk) => chunk.isDynamicEntry && chunk.moduleIds.includes(kFirstPage));
        if (!page || !entry) return;
        const files = new Set<string>();
        const add = (fileName: string) => {
          if (fileName === entry.fileName || files.has(fileName)) return;
          files.add(fileName);
          chunks.find((chunk) => chunk.fileName === fileName)?.imports.forEach(add);
        };
        add(page.fileName);
        return [...files].map((fileName) => ({
          tag: "link",
          attrs: { rel: "modulepreload", crossorigin: true, href: `/${fileName}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// The toast library writes its rules into the page as its module is
// evaluated: a style element added to a page already styled, which costs a
// style update over the whole sheet set at start. The same rules go into the
// bundle's style sheet instead, after the interface's own, as the element
// would have put them.
const kToastStyles = "virtual:toast-styles.css";

function toastStylesInBundle(): Plugin {
  let rules = "";
  return {
    name: "toast-styles-in-bundle",
    apply: "build",
    resolveId: (id) => (id === kToastStyles ? `/${kToastStyles}` : undefined),
    load: (id) => (id === `/${kToastStyles}` ? rules : undefined),
    transform(code, id) {
      if (!id.includes("/node_modules/sonner/dist/index.mjs")) return;
      const call = /^__insertCSS\(("(?:[^"\\]|\\.)*")\);$/m.exec(code);
      if (!call) return this.error("the toast library's style sheet call was not found");
      rules = JSON.parse(call[1]) as string;
      return code.replace(call[0], `import ${JSON.stringify(kToastStyles)};`);
    },
  };
}

export default defineConfig(({ mode }) => ({
  // The .env files sit here whatever root a build is given (the test pages have their own).
  envDir: uiDir,
  base: "/",
  // JSX through the bundler's built-in transform with React's automatic runtime.
  esbuild: { jsx: "automatic" },
  plugins: [preloadFirstPage(), toastStylesInBundle()],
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
    setupFiles: ["test/support/overrun.ts"],
    maxWorkers: workersWithinLoad(),
    minWorkers: 1,
    // Only to end a hung test: on a loaded machine a first test that also
    // loads jsdom and React takes many times its idle time.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
}));
