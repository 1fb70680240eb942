// Terminal output as coloured text pieces: the colour codes of Select Graphic
// Rendition read, every other control sequence and control character
// dropped, backspaces and carriage returns applied. Each step is one pass
// over the text: a message is a service's output, as long as it likes. The
// pieces are plain text with rgb colours; the caller inserts them as text,
// never as markup.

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


const ESC = 0x1b;
const BEL = 0x07;

// A message that holds none of these (tab and line feed aside) is shown as it is.
const kControlCharacter = /[\x00-\x08\x0b-\x1f\x7f-\x9f]/;

// After ESC: "[" parameters, intermediates and a final byte (a control sequence).
const kControlSequence = /\[([0-?]*)([ -/]*)([@-~])/y;
// After ESC: intermediates and a final byte (ESC c, ESC ( B, ESC 7 ...).
const kEscapeSequence = /[ -/]*[0-~]/y;
// After ESC: the openers of strings that run to a terminator (DCS, SOS, OSC, PM, APC).
const kStringOpeners = new Set(["P", "X", "]", "^", "_"]);

const isSelectGraphicRendition = (parameters: string, intermediates: string, final: string) =>
  final === "m" && intermediates === "" && /^[\d;]*$/.test(parameters);

// Tokens as numbers, for speed over long messages: a code point, or a colour
// change as -1 - (its index among the colour changes); erased ones become kErased.
const kLineFeed = 0x0a;
const kCarriageReturn = 0x0d;
const kBackspace = 0x08;
const kErased = 0x7fffffff;

interface Tokens {
  codes: Int32Array;
  length: number;
  colourChanges: string[];
}

/** Where a string sequence ends: after BEL or ESC "\\"; unterminated, it runs to the end, as a terminal reads it. */
function stringEnd(input: string, from: number): number {
  for (let i = from; i < input.length; i++) {
    const code = input.charCodeAt(i);
    if (code === BEL) return i + 1;
    if (code === ESC && input[i + 1] === "\\") return i + 2;
  }
  return input.length;
}

/** The text as tokens: colour changes kept, every other sequence and control character dropped. */
function tokenize(input: string): Tokens {
  const codes = new Int32Array(input.length);
  const colourChanges: string[] = [];
  let length = 0;
  let i = 0;
  while (i < input.length) {
    const code = input.charCodeAt(i);
    if (code === ESC) {
      const next = input[i + 1];
      if (next === "[") {
        kControlSequence.lastIndex = i + 1;
        const match = kControlSequence.exec(input);
        if (match) {
          const [whole, parameters, intermediates, final] = match;
          if (isSelectGraphicRendition(parameters, intermediates, final)) codes[length++] = -colourChanges.push(parameters);
          i += 1 + whole.length;
          continue;
        }
      } else if (next !== undefined && kStringOpeners.has(next)) {
        i = stringEnd(input, i + 2);
        continue;
      } else {
        kEscapeSequence.lastIndex = i + 1;
        const match = kEscapeSequence.exec(input);
        if (match) {
          i += 1 + match[0].length;
          continue;
        }
      }
      // A lone ESC, or one that starts nothing complete: it alone is dropped.
      i += 1;
      continue;
    }
    // Tab, line feed, carriage return and backspace are the control characters kept.
    const control = (code < 0x20 && code !== 0x09 && code !== kLineFeed && code !== kCarriageReturn && code !== kBackspace) || (code >= 0x7f && code <= 0x9f);
    if (!control) {
      // A surrogate pair stays one character: an overwrite never splits it.
      const point = input.codePointAt(i)!;
      codes[length++] = point;
      i += point > 0xffff ? 2 : 1;
    } else {
      i += 1;
    }
  }
  return { codes, length, colourChanges };
}

/**
 * A backspace erases the character before it on its line (a carriage return
 * counts as one; colour changes are passed over and kept); one with nothing
 * to erase on its line does nothing.
 */
function applyBackspaces({ codes, length }: Tokens): void {
  const erasable = new Int32Array(length);
  let top = 0;
  for (let i = 0; i < length; i++) {
    const code = codes[i];
    if (code === kBackspace) {
      codes[i] = kErased;
      if (top > 0) codes[erasable[--top]] = kErased;
    } else if (code === kLineFeed) {
      top = 0;
    } else if (code >= 0) {
      erasable[top++] = i;
    }
  }
}

export function ansiToSegments(input: string): AnsiSegment[] {
  if (!kControlCharacter.test(input)) return input === "" ? [] : [{ text: input }];
  const tokens = tokenize(input);
  applyBackspaces(tokens);
  const { codes, length, colourChanges } = tokens;

  // The colours in force, as an index into this list; a colour change that alters nothing adds none.
  const palette: Colours[] = [{}];
  const paletteIndex = new Map<string, number>([["|", 0]]);
  let colours = 0;
  const changeColours = (parameters: string) => {
    const next = { ...palette[colours] };
    applyGraphicRendition(parameters, next);
    const key = `${next.foreground ?? ""}|${next.background ?? ""}`;
    let index = paletteIndex.get(key);
    if (index === undefined) paletteIndex.set(key, (index = palette.push(next) - 1));
    colours = index;
  };

  const segments: AnsiSegment[] = [];
  let run: number[] = [];
  let runColours = 0;
  const flush = () => {
    if (run.length === 0) return;
    const chunks: string[] = [];
    for (let from = 0; from < run.length; from += 8192) chunks.push(String.fromCodePoint(...run.slice(from, from + 8192)));
    const { foreground, background } = palette[runColours];
    segments.push({ text: chunks.join(""), ...(foreground !== undefined && { foreground }), ...(background !== undefined && { background }) });
    run = [];
  };
  const emit = (code: number, withColours: number) => {
    if (withColours !== runColours) {
      flush();
      runColours = withColours;
    }
    run.push(code);
  };

  // The line being written: a carriage return moves the cursor to its start,
  // and what follows overwrites the line cell by cell.
  const lineCodes = new Int32Array(length);
  const lineColours = new Int32Array(length);
  let lineLength = 0;
  let cursor = 0;
  const endLine = () => {
    for (let i = 0; i < lineLength; i++) emit(lineCodes[i], lineColours[i]);
    lineLength = 0;
    cursor = 0;
  };
  for (let i = 0; i < length; i++) {
    const code = codes[i];
    if (code === kErased) continue;
    if (code < 0) changeColours(colourChanges[-1 - code]);
    else if (code === kCarriageReturn) cursor = 0;
    else if (code === kLineFeed) {
      endLine();
      emit(kLineFeed, colours);
    } else {
      lineCodes[cursor] = code;
      lineColours[cursor] = colours;
      cursor++;
      if (cursor > lineLength) lineLength = cursor;
    }
  }
  endLine();
  flush();
  return segments;
}
