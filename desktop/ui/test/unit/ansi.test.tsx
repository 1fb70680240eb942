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
    { what: "a backspace never joins lines", input: "a\n\bb", expected: [{ text: "a\n\bb" }] },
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
    { what: "an erase-line sequence leaves no trace", input: `a${ESC}[Kb`, expected: [{ text: "a" }, { text: "b" }] },
    { what: "a private sequence is dropped, not read", input: `${ESC}[?25ma`, expected: [{ text: "a" }] },
    { what: "a cursor move is dropped", input: `${ESC}[2Aup`, expected: [{ text: "up" }] },
  ];
  it.each(cases)("$what", ({ input, expected }) => {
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
