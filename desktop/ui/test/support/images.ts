// Just enough of the PNG, ICO and ICNS formats to check what the artwork
// files hold.

const kPngSignature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

export const kPngColourTypes = { palette: 3, rgba: 6 } as const;

export interface PngFacts {
  width: number;
  height: number;
  bitDepth: number;
  colourType: number;
  /** A transparency table (tRNS): a palette image's alpha. */
  hasTransparencyTable: boolean;
}

export function isPng(bytes: Buffer): boolean {
  return bytes.subarray(0, 8).equals(kPngSignature);
}

export function readPng(bytes: Buffer): PngFacts {
  if (!isPng(bytes)) throw new Error("not a PNG file");
  const facts: PngFacts = { width: 0, height: 0, bitDepth: 0, colourType: 0, hasTransparencyTable: false };
  for (let at = 8; at + 8 <= bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      facts.width = data.readUInt32BE(0);
      facts.height = data.readUInt32BE(4);
      facts.bitDepth = data[8];
      facts.colourType = data[9];
    }
    if (type === "tRNS") facts.hasTransparencyTable = true;
    at += 12 + length;
  }
  return facts;
}

export interface IcoImage {
  size: number;
  format: "png" | "bmp";
  /** Bits per pixel of a bitmap image (from its own header); 0 for a PNG. */
  bitsPerPixel: number;
}

/** The images of an ICO file in directory order. */
export function readIco(bytes: Buffer): IcoImage[] {
  if (bytes.readUInt16LE(0) !== 0 || bytes.readUInt16LE(2) !== 1) throw new Error("not an ICO file");
  const count = bytes.readUInt16LE(4);
  return Array.from({ length: count }, (_, i) => {
    const entry = 6 + 16 * i;
    const size = bytes[entry] === 0 ? 256 : bytes[entry];
    const dataSize = bytes.readUInt32LE(entry + 8);
    const image = bytes.subarray(bytes.readUInt32LE(entry + 12), bytes.readUInt32LE(entry + 12) + dataSize);
    if (isPng(image)) return { size, format: "png", bitsPerPixel: 0 };
    // BITMAPINFOHEADER: biBitCount at offset 14.
    return { size, format: "bmp", bitsPerPixel: image.readUInt16LE(14) };
  });
}

// The colour elements of an icon family, by pixel size; the masks (s8mk,
// l8mk, t8mk) belong to the first three.
const kIcnsColourElements: Record<string, number> = {
  is32: 16,
  il32: 32,
  ih32: 48,
  it32: 128,
  ic08: 256,
  ic09: 512,
  ic10: 1024,
};

/** The pixel sizes of an ICNS file's colour images, in file order. */
export function readIcnsSizes(bytes: Buffer): number[] {
  if (bytes.toString("latin1", 0, 4) !== "icns" || bytes.readUInt32BE(4) !== bytes.length) throw new Error("not an ICNS file");
  const sizes: number[] = [];
  for (let at = 8; at + 8 <= bytes.length; at += bytes.readUInt32BE(at + 4)) {
    const size = kIcnsColourElements[bytes.toString("latin1", at, at + 4)];
    if (size) sizes.push(size);
  }
  return sizes;
}
