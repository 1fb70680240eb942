// @vitest-environment node
// The committed icons as desktop/icons/make-icons renders them: the sizes
// and pixel formats that the window shell, the packagers and the web view read.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { describe, expect, it } from "vitest";

import { uiDir } from "../support/build";
import { kPngColourTypes, readIcnsSizes, readIco, readPng, type PngFacts } from "../support/images";

const iconsDir = join(uiDir, "../icons");
const publicDir = join(uiDir, "public");
const read = (path: string) => readFileSync(path);

describe("artwork", () => {
  const rgba = (size: number): PngFacts => ({ width: size, height: size, bitDepth: 8, colourType: kPngColourTypes.rgba, hasTransparencyTable: false });
  const palette = (size: number): PngFacts => ({ width: size, height: size, bitDepth: 8, colourType: kPngColourTypes.palette, hasTransparencyTable: true });
  const pngCases: { file: string; expected: PngFacts }[] = [
    // The window and tray icon, decoded by the shell into 32 × 32 RGBA.
    { file: join(iconsDir, "32x32.png"), expected: rgba(32) },
    { file: join(iconsDir, "128x128.png"), expected: rgba(128) },
    { file: join(iconsDir, "128x128@2x.png"), expected: rgba(256) },
    { file: join(publicDir, "logo192.png"), expected: palette(192) },
    { file: join(publicDir, "logo512.png"), expected: palette(512) },
  ];
  it.each(pngCases)("$file", ({ file, expected }) => {
    expect(readPng(read(file))).toEqual(expected);
  });

  const bitmaps = (sizes: number[]) => sizes.map((size) => ({ size, format: "bmp", bitsPerPixel: 32 }));
  const png256 = { size: 256, format: "png", bitsPerPixel: 0 };
  const icoCases = [
    { file: join(publicDir, "favicon.ico"), expected: [16, 32, 48].map((size) => ({ size, format: "png", bitsPerPixel: 0 })) },
    { file: join(iconsDir, "icon.ico"), expected: [...bitmaps([16, 24, 32, 48, 64]), png256] },
  ];
  it.each(icoCases)("$file", ({ file, expected }) => {
    expect(readIco(read(file))).toEqual(expected);
  });

  it("icon.icns holds the five sizes of the macOS package", () => {
    expect(readIcnsSizes(read(join(iconsDir, "icon.icns")))).toEqual([16, 32, 128, 256, 512]);
  });
});
