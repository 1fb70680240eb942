import { useCallback, useEffect, useRef, useState } from "react";

import { jsonSheetTexts } from "./texts";

const kCopiedMs = 2_000;

/** Writes a text to the clipboard and marks it copied for 2 s; a failed write only logs. */
export function useCopiedMark(): { copied: boolean; copy: (text: string) => Promise<void> } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback(async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      console.error(jsonSheetTexts.copyFailed, error);
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), kCopiedMs);
  }, []);
  return { copied, copy };
}
