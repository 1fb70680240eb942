// A sentence of a texts module around an engine or service text: that text
// goes in a <bdi>, so a right-to-left override in a name cannot turn the
// sentence's words around it. The sentence reads the same as text.
import { Fragment } from "react";

// No sentence of the texts modules holds it.
const kSlot = "\u{E000}";

export function Isolated({ sentence, value }: { sentence: (value: string) => string; value: string }) {
  const parts = sentence(kSlot).split(kSlot);
  return (
    <>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <bdi>{value}</bdi>}
          {part}
        </Fragment>
      ))}
    </>
  );
}
