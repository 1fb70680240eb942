// The main bundle of the release build (the shell, the store, the kit's
// shared parts and the libraries; the pages load apart), plain and
// Brotli-compressed at quality 11 as the asset table stores it, beside the
// orientation figures of the first shell: 398,321 bytes plain, 107,786
// compressed. The benchmark itself times that compression.
// Run by `make bench` (vitest bench, from desktop/ui).
import { readdir, readFile, rm } from "node:fs/promises";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

import { bench, describe } from "vitest";

import { buildInto } from "../../desktop/ui/test/support/build";

const kReference = { plain: 398_321, brotli: 107_786 };

function brotli(bytes: Buffer): Buffer {
  return brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
}

const dist = await buildInto();
const assets = join(dist, "assets");
const names = await readdir(assets);
const main = names.find((name) => /^index-[a-z0-9]{8}\.js$/.test(name))!;
const bundle = await readFile(join(assets, main));
const pages = names.filter((name) => name.endsWith(".js") && name !== main);
await rm(dist, { recursive: true, force: true });

const sizes = { plain: bundle.length, brotli: brotli(bundle).length };
const figure = (n: number) => n.toLocaleString("en-US");
const line =
  `${main}: ${figure(sizes.plain)} B plain (reference ${figure(kReference.plain)}), ` +
  `${figure(sizes.brotli)} B Brotli (reference ${figure(kReference.brotli)}); apart: ${pages.join(", ")}`;
console.log(line);

describe(line, () => {
  bench("Brotli quality 11 of the main bundle", () => {
    brotli(bundle);
  }, { time: 500 });
});
