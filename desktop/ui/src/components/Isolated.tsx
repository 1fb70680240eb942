// A sentence of a texts module around an engine or service text: that text
// goes in a <bdi>, so a right-to-left override in a name cannot turn the
// sentence's words around it, and its controls show as code points (a label
// comes from a remote manifest). The sentence reads the same as text.
import { Fragment } from "react";

import { visibleText } from "../lib/visibleText";

// No sentence of the texts modules holds it.
const kSlot = "\u{E000}";

export function Isolated({ sentence, value }: { sentence: (value: string) => string; value: string }) {
  const parts = sentence(kSlot).split(kSlot);
  return (
    <>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <bdi>{visibleText(value)}</bdi>}
          {part}
        </Fragment>
      ))}
    </>
  );
}
