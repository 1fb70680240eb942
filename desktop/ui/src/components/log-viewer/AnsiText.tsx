import { memo } from "react";

import { ansiToSegments } from "./ansi";

/** A message with its terminal colours; React inserts each piece as text, so markup shows literally. */
export const AnsiText = memo(function AnsiText({ text }: { text: string }) {
  return (
    <>
      {ansiToSegments(text).map((segment, index) =>
        segment.foreground === undefined && segment.background === undefined ? (
          <span key={index}>{segment.text}</span>
        ) : (
          <span key={index} style={{ color: segment.foreground, backgroundColor: segment.background }}>
            {segment.text}
          </span>
        ),
      )}
    </>
  );
});
