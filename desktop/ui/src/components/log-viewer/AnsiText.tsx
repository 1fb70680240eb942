import { memo } from "react";

import { ansiToSegments } from "./ansi";
import { legibleOnPanel } from "./legibleColour";

/** A message with its terminal colours; React inserts each piece as text, so markup shows literally. */
export const AnsiText = memo(function AnsiText({ text }: { text: string }) {
  return (
    <>
      {ansiToSegments(text).map((segment, index) =>
        segment.foreground === undefined && segment.background === undefined ? (
          <span key={index}>{segment.text}</span>
        ) : (
          // On a background of its own the colour pair is the service's; on the panel it is kept legible.
          <span
            key={index}
            style={{
              color: segment.foreground !== undefined && segment.background === undefined ? legibleOnPanel(segment.foreground) : segment.foreground,
              backgroundColor: segment.background,
            }}
          >
            {segment.text}
          </span>
        ),
      )}
    </>
  );
});
