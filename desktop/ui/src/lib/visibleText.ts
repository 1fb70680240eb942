// Texts from a manifest or the engine may hold bidirectional controls, and a
// right-to-left override turns what follows it around ("Invoice \u202Egnp.exe"
// reads as "Invoice exe.png"). Shown as their code points instead, as
// browsers show them in addresses, they can neither reorder nor hide.

// Arabic letter mark, the left-to-right and right-to-left marks, the embeddings and overrides, the isolates.
const kBidiControls = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** How one control is shown: its code point in brackets. */
export function shownControl(control: string): string {
  return `[U+${control.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}]`;
}

/** The text with every bidirectional control shown as its code point. */
export function visibleText(text: string): string {
  return text.replace(kBidiControls, shownControl);
}

/** A value of unknown type shown as above when it is text, as it was otherwise. */
export function visibleValue<T>(value: T): T {
  return (typeof value === "string" ? visibleText(value) : value) as T;
}
