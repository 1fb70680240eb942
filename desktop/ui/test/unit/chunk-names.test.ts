// @vitest-environment node
import { readdir, rm } from "node:fs/promises";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { chunkFileNames, kebabName, kSharedChunks, type ChunkFacts } from "../../chunk-names";
import { buildInto, uiDir } from "../support/build";

const kUiDir = "/src/ui";
const name = chunkFileNames(kUiDir);
const marker = (chunk: string) => `${kUiDir}/${kSharedChunks.find((c) => c.name === chunk)!.marker}`;
const shared = (...moduleIds: string[]): ChunkFacts => ({ name: "utils", isEntry: false, isDynamicEntry: false, moduleIds });

describe("the chunk-name rule", () => {
  const cases: { what: string; chunk: ChunkFacts; expected: string }[] = [
    { what: "the account client's shared chunk", chunk: shared(`${kUiDir}/src/x.ts`, marker("api-client")), expected: "assets/api-client-[hash:8].js" },
    { what: "the alert dialog's shared chunk", chunk: shared(marker("alert-dialog")), expected: "assets/alert-dialog-[hash:8].js" },
    { what: "the label's shared chunk", chunk: shared(marker("label"), `${kUiDir}/src/components/ui/input.tsx`), expected: "assets/label-[hash:8].js" },
    { what: "a chunk with two markers takes the first's name", chunk: shared(marker("label"), marker("alert-dialog")), expected: "assets/alert-dialog-[hash:8].js" },
    { what: "a shared chunk without a marker is named shared", chunk: shared(`${kUiDir}/src/lib/utils.ts`), expected: "assets/shared-[hash:8].js" },
    { what: "nor one the bundler would name as a page", chunk: { ...shared(`${kUiDir}/src/config/settings.ts`), name: "settings" }, expected: "assets/shared-[hash:8].js" },
    { what: "a page holding a marker alone keeps its own name", chunk: { ...shared(marker("label")), name: "settings", isDynamicEntry: true }, expected: "assets/settings-[hash:8].js" },
    { what: "the entry keeps its own name", chunk: { ...shared(marker("label")), name: "index", isEntry: true }, expected: "assets/index-[hash:8].js" },
    { what: "a marker path elsewhere is no marker", chunk: shared(`/elsewhere/${kSharedChunks[2].marker}`), expected: "assets/shared-[hash:8].js" },
  ];
  it.each(cases)("$what", ({ chunk, expected }) => {
    expect(name(chunk)).toBe(expected);
  });

  const names: [string, string][] = [
    ["index", "index"],
    ["ServiceJsonSheet", "service-json-sheet"],
    ["LogViewerSheet", "log-viewer-sheet"],
    ["alert-dialog", "alert-dialog"],
    ["JSON2Viewer", "json2-viewer"],
    ["use_thing.v2", "use-thing-v2"],
  ];
  it.each(names)("names the bundler's %s as %s", (bundlers, expected) => {
    expect(kebabName(bundlers)).toBe(expected);
    expect(name({ name: bundlers, isEntry: false, isDynamicEntry: true, moduleIds: [] })).toBe(`assets/${expected}-[hash:8].js`);
  });
});

// A build whose pages share the kit's modules as the interface's pages will
// (test/chunk-fixture), arranged so that the bundler's own names would differ.
describe("the shared chunks of a build", () => {
  let dist: string;

  beforeAll(async () => {
    dist = await buildInto({ root: join(uiDir, "test/chunk-fixture") });
  }, 120_000);

  afterAll(async () => {
    if (dist) await rm(dist, { recursive: true, force: true });
  });

  it("take the names of their marking modules; pages keep their own", async () => {
    const assets = await readdir(join(dist, "assets"));
    expect(assets.filter((asset) => !/^[a-z-]+-[A-Za-z0-9]{8}\.js$/.test(asset))).toEqual([]);
    const bases = assets.map((asset) => asset.slice(0, asset.lastIndexOf("-"))).sort();
    expect(bases).toEqual(["alert-dialog", "configure", "dashboard", "index", "label", "settings"]);
  });
});
