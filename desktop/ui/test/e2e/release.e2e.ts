// The release build, as `npm run build` writes dist/ and the asset table
// takes it: its files, the start page's head, the static files, and the
// start page in Chromium before its main bundle runs (the loading screen
// needs no script).
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";

import type { Page } from "playwright-core";
import { beforeAll, describe, expect, inject, it } from "vitest";

import { readIco } from "../support/images";
import { servePages } from "./support";
import { chromiumSuite } from "./support/suite";

const kAssetName = /^[a-z-]+-[A-Za-z0-9]{8}\.(js|css)$/;

/** The head's elements in order, each as its tag and attributes. */
function headElements(html: string): { tag: string; attributes: Record<string, string> }[] {
  const head = /<head>([\s\S]*?)<\/head>/.exec(html)?.[1] ?? "";
  return [...head.matchAll(/<(meta|link|title|script|style|base)\b([^>]*)>/g)].map(([, tag, rest]) => ({
    tag,
    attributes: Object.fromEntries([...rest.matchAll(/([\w-]+)(?:="([^"]*)")?/g)].map(([, k, v]) => [k, v ?? ""])),
  }));
}

const dist = inject("releaseDir");
let assets: string[];

beforeAll(async () => {
  assets = await readdir(join(dist, "assets"));
});

describe("the release build", () => {
  it("holds the start page, the static files and hashed assets only", async () => {
    expect((await readdir(dist)).sort()).toEqual(["assets", "favicon.ico", "index.html", "logo192.png", "logo512.png", "manifest.json", "robots.txt"]);
    expect(assets.filter((name) => !kAssetName.test(name))).toEqual([]);
    expect(assets.filter((name) => name.endsWith(".css"))).toHaveLength(1);
  });

  it("splits the pages into their route chunks and the dashboard's later parts into theirs, the route \"/\" named index beside the main bundle", () => {
    const bases = assets.filter((name) => name.endsWith(".js")).map((name) => name.replace(/-[A-Za-z0-9]{8}\.js$/, ""));
    expect(bases.filter((base) => base === "index")).toHaveLength(2);
    // The shared chunks between them are named by the bundler (or chunk-names.ts); these are pages and parts.
    expect(bases).toEqual(
      expect.arrayContaining(["settings", "configure", "api-client", "log-viewer-sheet", "json-viewer", "service-json-sheet", "dashboard-sheets", "confirmation-dialog"]),
    );
  });

  it("starts the page with the head in its order, linking no manifest", async () => {
    const html = await readFile(join(dist, "index.html"), "utf8");
    // Two scripts are named index: the main bundle, which the head loads, and the route "/"'s chunk.
    const script = /src="\/assets\/(index-[A-Za-z0-9]{8}\.js)"/.exec(html)?.[1];
    expect(assets).toContain(script);
    const stylesheet = assets.find((name) => name.endsWith(".css"));
    const head = headElements(html);
    expect(head.slice(0, 7)).toEqual([
      { tag: "meta", attributes: { charset: "UTF-8" } },
      { tag: "link", attributes: { rel: "icon", href: "/favicon.ico" } },
      { tag: "meta", attributes: { name: "viewport", content: "width=device-width, initial-scale=1.0" } },
      { tag: "title", attributes: {} },
      { tag: "meta", attributes: { name: "description", content: "Desktop application for managing and monitoring service orchestration" } },
      { tag: "script", attributes: { type: "module", crossorigin: "", src: `/assets/${script}` } },
      { tag: "link", attributes: { rel: "stylesheet", crossorigin: "", href: `/assets/${stylesheet}` } },
    ]);
    // Then the route "/"'s chunk and the chunks it imports, fetched beside the main bundle.
    const preloads = head.slice(7);
    expect(preloads.every((element) => element.tag === "link" && element.attributes.rel === "modulepreload" && element.attributes.crossorigin === "")).toBe(true);
    const preloaded = preloads.map((element) => element.attributes.href?.replace(/^\/assets\//, ""));
    expect(preloaded[0]).toMatch(/^index-[A-Za-z0-9]{8}\.js$/);
    expect(preloaded[0]).not.toBe(script);
    expect(assets).toEqual(expect.arrayContaining(preloaded));
    expect(preloaded.filter((name) => /^(settings|configure|api-client|log-viewer-sheet|json-viewer|confirmation-dialog)-/.test(name!))).toEqual([]);
    expect(html).toContain("<title>Brindle</title>");
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<body class="min-h-screen bg-gray-50">\s*<div id="root">/);
  });

  it("serves the static files as they are", async () => {
    expect((await readFile(join(dist, "robots.txt"))).length).toBe(67);
    const manifest = JSON.parse(await readFile(join(dist, "manifest.json"), "utf8")) as Record<string, unknown>;
    expect(Object.keys(manifest)).toEqual(["short_name", "name", "icons", "start_url", "display", "theme_color", "background_color"]);
  });

  it("ColdStartFetchesASmallFavicon: the tab's icon at 16, 32 and 48 pixels, at most 10 KB", async () => {
    const favicon = await readFile(join(dist, "favicon.ico"));
    expect(readIco(favicon).map((image) => image.size)).toEqual([16, 32, 48]);
    expect(favicon.length).toBeLessThanOrEqual(10 * 1024);
  });

  it("builds the stylesheet with the theme", async () => {
    const css = await readFile(join(dist, "assets", assets.find((name) => name.endsWith(".css"))!), "utf8");
    // The start page's body class, the two endless animations, the container and the dark set that nothing applies.
    expect(css).toContain(".bg-gray-50{--tw-bg-opacity: 1;background-color:rgb(249 250 251");
    expect(css).toContain(".animate-spin{animation:spin 1s linear infinite}");
    expect(css).toContain(".animate-pulse{animation:pulse 2s");
    expect(css).toContain("@media(min-width:1400px){.container{max-width:1400px}}");
    expect(css).toMatch(/\.dark\{--background: 0 0% 3\.9%/);
  });
});

describe("the start page in Chromium", () => {
  let page: Page;
  const server = chromiumSuite(() => servePages(dist, 0));

  beforeAll(async () => {
    page = await server.context.newPage();
    await page.setViewportSize({ width: 1200, height: 800 });
    // No script runs: the page as it shows until the main bundle has run.
    await page.route("**/*.js", (route) => route.abort());
    await page.goto(`${server.origin}/`);
  });

  it("shows the spinner and Loading Brindle... centred on a light grey page", async () => {
    expect(await page.title()).toBe("Brindle");
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(249, 250, 251)");

    const text = page.getByText("Loading Brindle...");
    const spinner = page.locator("#root > div > div");
    const [textBox, spinnerBox] = [(await text.boundingBox())!, (await spinner.boundingBox())!];
    // Its layout size: the box on screen turns with the animation.
    expect(await spinner.evaluate((el: HTMLElement) => [el.offsetWidth, el.offsetHeight])).toEqual([40, 40]);
    expect(spinnerBox.x + spinnerBox.width / 2).toBeCloseTo(600, 0);
    expect(textBox.x + textBox.width / 2).toBeCloseTo(600, 0);
    // The spinner over the text, the pair in the middle of the window's height.
    expect(spinnerBox.y + spinnerBox.height).toBeLessThan(textBox.y);
    expect((spinnerBox.y + textBox.y + textBox.height) / 2).toBeCloseTo(400, -1);

    const spin = await spinner.evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.animationName, s.animationDuration, s.borderTopColor, s.borderRightColor];
    });
    expect(spin).toEqual(["spin", "1s", "rgb(59, 130, 246)", "rgb(229, 231, 235)"]);
    expect(await text.evaluate((el) => getComputedStyle(el).color)).toBe("rgb(107, 114, 128)");
  });
});
