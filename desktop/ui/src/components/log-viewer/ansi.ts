// Terminal output as coloured text pieces: backspaces and carriage returns
// applied first, then the colour codes of Select Graphic Rendition read and
// every other control sequence dropped. The pieces are plain text with rgb
// colours; the caller inserts them as text, never as markup.

export interface AnsiSegment {
  text: string;
  foreground?: string;
  background?: string;
}

type Rgb = readonly [number, number, number];

// Black, red, green, yellow, blue, magenta, cyan, white.
export const kNormalColours: readonly Rgb[] = [
  [0, 0, 0],
  [187, 0, 0],
  [0, 187, 0],
  [187, 187, 0],
  [0, 0, 187],
  [187, 0, 187],
  [0, 187, 187],
  [255, 255, 255],
];

export const kBrightColours: readonly Rgb[] = [
  [85, 85, 85],
  [255, 85, 85],
  [0, 255, 0],
  [255, 255, 85],
  [85, 85, 255],
  [255, 85, 255],
  [85, 255, 255],
  [255, 255, 255],
];

const kCubeLevels = [0, 95, 135, 175, 215, 255] as const;

function paletteEntry(n: number): Rgb {
  if (n < 8) return kNormalColours[n];
  if (n < 16) return kBrightColours[n - 8];
  if (n < 232) {
    const i = n - 16;
    return [kCubeLevels[Math.floor(i / 36)], kCubeLevels[Math.floor(i / 6) % 6], kCubeLevels[i % 6]];
  }
  const gray = 8 + 10 * (n - 232);
  return [gray, gray, gray];
}

/** The 256-colour palette, entry by entry. */
export const k256Colours: readonly Rgb[] = Array.from({ length: 256 }, (_, n) => paletteEntry(n));

const css = ([r, g, b]: Rgb) => `rgb(${r}, ${g}, ${b})`;

const kBackspacePair = /[^\n\x08]\x08/;

/** Backspaces erase the character before them; a carriage return rewrites its line from the start. */
export function applyControlCharacters(input: string): string {
  let text = input;
  while (kBackspacePair.test(text)) text = text.replace(kBackspacePair, "");
  text = text.replace(/\r+\n/g, "\n");
  if (!text.includes("\r")) return text;
  return text
    .split("\n")
    .map((line) =>
      line.split("\r").reduce((shown, overwrite) => overwrite + shown.slice(overwrite.length), ""),
    )
    .join("\n");
}

interface Colours {
  foreground?: string;
  background?: string;
}

const kByte = (value: number) => Number.isInteger(value) && value >= 0 && value <= 255;

/** Applies one SGR parameter list to the current colours. */
function applyGraphicRendition(parameters: string, colours: Colours): void {
  const codes = parameters.split(";");
  for (let i = 0; i < codes.length; i++) {
    const part = codes[i];
    const code = /^\d+$/.test(part) ? Number(part) : NaN;
    if (Number.isNaN(code) || code === 0) {
      colours.foreground = undefined;
      colours.background = undefined;
    } else if (code >= 30 && code <= 37) colours.foreground = css(kNormalColours[code - 30]);
    else if (code >= 40 && code <= 47) colours.background = css(kNormalColours[code - 40]);
    else if (code >= 90 && code <= 97) colours.foreground = css(kBrightColours[code - 90]);
    else if (code >= 100 && code <= 107) colours.background = css(kBrightColours[code - 100]);
    else if (code === 39) colours.foreground = undefined;
    else if (code === 49) colours.background = undefined;
    else if (code === 38 || code === 48) {
      const key = code === 38 ? "foreground" : "background";
      const mode = codes[i + 1];
      if (mode === "5") {
        const n = Number(codes[i + 2]);
        if (kByte(n)) colours[key] = css(k256Colours[n]);
        i += 2;
      } else if (mode === "2") {
        const rgb = codes.slice(i + 2, i + 5).map(Number);
        if (rgb.length === 3 && rgb.every(kByte)) colours[key] = css(rgb as unknown as Rgb);
        i += 4;
      }
    }
    // Bold, dim, italic, underline, blink, reverse, hidden and strikethrough change no colour.
  }
}

// ESC "[", parameter bytes, intermediate bytes, one final byte.
const kControlSequence = /\x1b\[([0-?]*)([ -/]*)([@-~])/g;

export function ansiToSegments(input: string): AnsiSegment[] {
  const text = applyControlCharacters(input);
  const segments: AnsiSegment[] = [];
  const colours: Colours = {};
  const push = (piece: string) => {
    if (piece === "") return;
    segments.push({
      text: piece,
      ...(colours.foreground !== undefined && { foreground: colours.foreground }),
      ...(colours.background !== undefined && { background: colours.background }),
    });
  };
  let from = 0;
  for (const match of text.matchAll(kControlSequence)) {
    push(text.slice(from, match.index));
    from = match.index + match[0].length;
    const [, parameters, intermediates, final] = match;
    if (final === "m" && intermediates === "" && /^[\d;]*$/.test(parameters)) applyGraphicRendition(parameters, colours);
  }
  push(text.slice(from));
  return segments;
}
