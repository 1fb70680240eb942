import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";

import { AnsiText } from "../../src/components/log-viewer/AnsiText";
import { ansiToSegments, k256Colours, type AnsiSegment } from "../../src/components/log-viewer/ansi";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ESC = "\x1b";

describe("the ANSI converter", () => {
  const cases: { what: string; input: string; expected: AnsiSegment[] }[] = [
    { what: "a backspace erases the character before it", input: "ab\bc", expected: [{ text: "ac" }] },
    { what: "backspaces in a row", input: "abc\b\bd", expected: [{ text: "ad" }] },
    { what: "a backspace never joins lines", input: "a\n\bb", expected: [{ text: "a\nb" }] },
    { what: "a carriage return overwrites from the line's start", input: "hello\rHE", expected: [{ text: "HEllo" }] },
    { what: "carriage returns before a line feed", input: "one\r\r\ntwo", expected: [{ text: "one\ntwo" }] },
    {
      what: "normal red, then reset",
      input: `${ESC}[31mred${ESC}[0m rest`,
      expected: [{ text: "red", foreground: "rgb(187, 0, 0)" }, { text: " rest" }],
    },
    { what: "bright foreground and background", input: `${ESC}[92;104mx`, expected: [{ text: "x", foreground: "rgb(0, 255, 0)", background: "rgb(85, 85, 255)" }] },
    { what: "256 colours: the cube's red", input: `${ESC}[38;5;196mx`, expected: [{ text: "x", foreground: "rgb(255, 0, 0)" }] },
    { what: "256 colours: the first gray", input: `${ESC}[38;5;232mx`, expected: [{ text: "x", foreground: "rgb(8, 8, 8)" }] },
    { what: "256 colours: a bright entry", input: `${ESC}[48;5;9mx`, expected: [{ text: "x", background: "rgb(255, 85, 85)" }] },
    { what: "a true-colour background", input: `${ESC}[48;2;1;2;3mx`, expected: [{ text: "x", background: "rgb(1, 2, 3)" }] },
    { what: "39 resets the foreground only", input: `${ESC}[31;41ma${ESC}[39mb`, expected: [
      { text: "a", foreground: "rgb(187, 0, 0)", background: "rgb(187, 0, 0)" },
      { text: "b", background: "rgb(187, 0, 0)" },
    ] },
    { what: "an empty parameter resets", input: `${ESC}[31ma${ESC}[mb`, expected: [{ text: "a", foreground: "rgb(187, 0, 0)" }, { text: "b" }] },
    { what: "bold and underline change no colour", input: `${ESC}[1;4mx`, expected: [{ text: "x" }] },
    { what: "an erase-line sequence leaves no trace", input: `a${ESC}[Kb`, expected: [{ text: "ab" }] },
    { what: "a private sequence is dropped, not read", input: `${ESC}[?25ma`, expected: [{ text: "a" }] },
    { what: "a cursor move is dropped", input: `${ESC}[2Aup`, expected: [{ text: "up" }] },
  ];
  it.each(cases)("$what", ({ input, expected }) => {
    expect(ansiToSegments(input)).toEqual(expected);
  });

  // Each of these once showed as boxes or as its own letters.
  const otherSequences: { what: string; input: string; expected: AnsiSegment[] }[] = [
    { what: "an OSC 8 hyperlink ended by ST", input: `${ESC}]8;;http://x.test/${ESC}\\link${ESC}]8;;${ESC}\\ after`, expected: [{ text: "link after" }] },
    { what: "an OSC 0 title ended by BEL", input: `${ESC}]0;title\x07shown`, expected: [{ text: "shown" }] },
    { what: "an OSC 52 clipboard write", input: `a${ESC}]52;c;aGVsbG8=\x07b`, expected: [{ text: "ab" }] },
    { what: "an unterminated OSC runs to the end", input: `a${ESC}]0;never ends`, expected: [{ text: "a" }] },
    { what: "a DCS string", input: `a${ESC}P1$r0m${ESC}\\b`, expected: [{ text: "ab" }] },
    { what: "an APC string", input: `a${ESC}_payload${ESC}\\b`, expected: [{ text: "ab" }] },
    { what: "a full reset (ESC c)", input: `${ESC}cclean`, expected: [{ text: "clean" }] },
    { what: "a charset choice (ESC ( B)", input: `${ESC}(Bplain`, expected: [{ text: "plain" }] },
    { what: "a lone ESC at the end", input: `end${ESC}`, expected: [{ text: "end" }] },
    { what: "a lone ESC before a control character", input: `a${ESC}\x07b`, expected: [{ text: "ab" }] },
    { what: "BEL, NUL, FF, VT and DEL", input: "a\x07b\x00c\x0cd\x0be\x7ff", expected: [{ text: "abcdef" }] },
    { what: "a C1 control", input: "a\x85b", expected: [{ text: "ab" }] },
    { what: "a tab stays", input: "a\tb", expected: [{ text: "a\tb" }] },
    { what: "colours around a dropped sequence", input: `${ESC}[32mok${ESC}]0;t\x07!${ESC}[0m`, expected: [{ text: "ok!", foreground: "rgb(0, 187, 0)" }] },
  ];
  it.each(otherSequences)("control sequences other than colours are dropped: $what", ({ input, expected }) => {
    expect(ansiToSegments(input)).toEqual(expected);
  });

  // A pass per erased pair froze the viewer: 80,000 took over a minute. The results show the
  // erasing is the same, one pass over the text.
  const erasures: { what: string; input: string; expected: AnsiSegment[] }[] = [
    { what: "100,000 characters erased by 100,000 backspaces", input: `${"x".repeat(100_000)}${"\b".repeat(100_000)}kept`, expected: [{ text: "kept" }] },
    { what: "interleaved typing and erasing", input: "ab\b\bcd\b".repeat(50_000), expected: [{ text: "c".repeat(50_000) }] },
    { what: "a backspace passes over a colour change", input: `a${ESC}[31mb\bc`, expected: [{ text: "a" }, { text: "c", foreground: "rgb(187, 0, 0)" }] },
    { what: "a backspace erases a carriage return", input: "abc\r\bd", expected: [{ text: "abcd" }] },
    { what: "overwrites of overwrites", input: `${"y".repeat(50_000)}\r${"z\r".repeat(50_000)}`, expected: [{ text: `z${"y".repeat(49_999)}` }] },
  ];
  it.each(erasures)("the log viewer does not freeze on backspaces: $what", ({ input, expected }) => {
    expect(ansiToSegments(input)).toEqual(expected);
  });

  const palette: { entry: number; rgb: [number, number, number] }[] = [
    { entry: 0, rgb: [0, 0, 0] },
    { entry: 7, rgb: [255, 255, 255] },
    { entry: 8, rgb: [85, 85, 85] },
    { entry: 16, rgb: [0, 0, 0] },
    { entry: 17, rgb: [0, 0, 95] },
    { entry: 110, rgb: [135, 175, 215] },
    { entry: 231, rgb: [255, 255, 255] },
    { entry: 255, rgb: [238, 238, 238] },
  ];
  it.each(palette)("palette entry $entry", ({ entry, rgb }) => {
    expect(k256Colours[entry]).toEqual(rgb);
  });

  it("inserts markup as text", () => {
    const container = document.createElement("div");
    act(() => createRoot(container).render(<AnsiText text={`${ESC}[32m<b>x</b>`} />));
    expect(container.querySelector("b")).toBeNull();
    expect(container.textContent).toBe("<b>x</b>");
    expect(container.querySelector("span")!.style.color).toBe("rgb(0, 187, 0)");
  });
});
