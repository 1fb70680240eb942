// @vitest-environment node
// The release build's files as the asset table takes them: names, the start
// page's head, the static files; and the shared chunks' names in a build
// whose pages share the kit's modules as the interface's pages will.
import { readdir, readFile, rm } from "node:fs/promises";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { buildInto, uiDir } from "../support/build";
import { readIco } from "../support/images";

const kBuildTimeoutMs = 120_000;
const kAssetName = /^[a-z-]+-[A-Za-z0-9]{8}\.(js|css)$/;

/** The head's elements in order, each as its tag and attributes. */
function headElements(html: string): { tag: string; attributes: Record<string, string> }[] {
  const head = /<head>([\s\S]*?)<\/head>/.exec(html)?.[1] ?? "";
  return [...head.matchAll(/<(meta|link|title|script|style|base)\b([^>]*)>/g)].map(([, tag, rest]) => ({
    tag,
    attributes: Object.fromEntries([...rest.matchAll(/([\w-]+)(?:="([^"]*)")?/g)].map(([, k, v]) => [k, v ?? ""])),
  }));
}

describe("the release build", () => {
  let dist: string;
  let assets: string[];

  beforeAll(async () => {
    dist = await buildInto();
    assets = await readdir(join(dist, "assets"));
  }, kBuildTimeoutMs);

  afterAll(async () => {
    if (dist) await rm(dist, { recursive: true, force: true });
  });

  it("holds the start page, the static files and hashed assets only", async () => {
    expect((await readdir(dist)).sort()).toEqual(["assets", "favicon.ico", "index.html", "logo192.png", "logo512.png", "manifest.json", "robots.txt"]);
    expect(assets.filter((name) => !kAssetName.test(name))).toEqual([]);
    expect(assets.filter((name) => name.endsWith(".css"))).toHaveLength(1);
  });

  it("starts the page with the head in its order, linking no manifest", async () => {
    const html = await readFile(join(dist, "index.html"), "utf8");
    const script = assets.find((name) => name.startsWith("index-") && name.endsWith(".js"));
    const stylesheet = assets.find((name) => name.endsWith(".css"));
    expect(headElements(html)).toEqual([
      { tag: "meta", attributes: { charset: "UTF-8" } },
      { tag: "link", attributes: { rel: "icon", href: "/favicon.ico" } },
      { tag: "meta", attributes: { name: "viewport", content: "width=device-width, initial-scale=1.0" } },
      { tag: "title", attributes: {} },
      { tag: "meta", attributes: { name: "description", content: "Desktop application for managing and monitoring service orchestration" } },
      { tag: "script", attributes: { type: "module", crossorigin: "", src: `/assets/${script}` } },
      { tag: "link", attributes: { rel: "stylesheet", crossorigin: "", href: `/assets/${stylesheet}` } },
    ]);
    expect(html).toContain("<title>Brindle</title>");
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<body class="min-h-screen bg-gray-50">\s*<div id="root">/);
    expect(html).toContain("Loading Brindle...");
  });

  it("serves the static files as they are", async () => {
    expect((await readFile(join(dist, "robots.txt"))).length).toBe(67);
    const manifest = JSON.parse(await readFile(join(dist, "manifest.json"), "utf8")) as Record<string, unknown>;
    expect(Object.keys(manifest)).toEqual(["short_name", "name", "icons", "start_url", "display", "theme_color", "background_color"]);
    expect(readIco(await readFile(join(dist, "favicon.ico")))).toHaveLength(9);
  });

  it("builds the stylesheet with the theme", async () => {
    const css = await readFile(join(dist, "assets", assets.find((name) => name.endsWith(".css"))!), "utf8");
    // The start page's body class, the two endless animations and the dark set that nothing applies.
    expect(css).toContain(".bg-gray-50{--tw-bg-opacity: 1;background-color:rgb(249 250 251");
    expect(css).toContain(".animate-spin{animation:spin 1s linear infinite}");
    expect(css).toContain(".animate-pulse{animation:pulse 2s");
    expect(css).toMatch(/\.dark\{--background: 0 0% 3\.9%/);
    expect(css).toContain("@media(min-width:1400px){.container{max-width:1400px}}");
  });
});

describe("shared chunks", () => {
  let dist: string;

  beforeAll(async () => {
    dist = await buildInto({ root: join(uiDir, "test/chunk-fixture") });
  }, kBuildTimeoutMs);

  afterAll(async () => {
    if (dist) await rm(dist, { recursive: true, force: true });
  });

  it("take the names of their marking modules; pages keep their own", async () => {
    const assets = await readdir(join(dist, "assets"));
    expect(assets.filter((name) => !kAssetName.test(name))).toEqual([]);
    const bases = assets.map((name) => name.slice(0, name.lastIndexOf("-"))).sort();
    expect(bases).toEqual(["alert-dialog", "configure", "dashboard", "index", "label", "settings"]);
  });
});
