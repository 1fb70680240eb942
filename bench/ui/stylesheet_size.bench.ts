// The stylesheet's size in the release build, plain and Brotli-compressed
// at quality 11 (the asset table stores every file compressed), beside the
// orientation figures of the asset table: 49,722 bytes plain, 8,782
// compressed. The benchmark itself times that compression.
// Run by `make bench` (vitest bench, from desktop/ui).
import { readdir, readFile, rm } from "node:fs/promises";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

import { bench, describe } from "vitest";

import { buildInto } from "../../desktop/ui/test/support/build";

const kReference = { plain: 49_722, brotli: 8_782 };

function brotli(bytes: Buffer): Buffer {
  return brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
}

const dist = await buildInto();
const assets = join(dist, "assets");
const stylesheet = (await readdir(assets)).find((name) => name.endsWith(".css"))!;
const css = await readFile(join(assets, stylesheet));
await rm(dist, { recursive: true, force: true });

const sizes = { plain: css.length, brotli: brotli(css).length };
const figure = (n: number) => n.toLocaleString("en-US");
const line =
  `${stylesheet}: ${figure(sizes.plain)} B plain (reference ${figure(kReference.plain)}), ` +
  `${figure(sizes.brotli)} B Brotli (reference ${figure(kReference.brotli)})`;
console.log(line);

describe(line, () => {
  bench("Brotli quality 11 of the stylesheet", () => {
    brotli(css);
  }, { time: 500 });
});
