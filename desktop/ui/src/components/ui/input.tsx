import type { ComponentProps } from "react";

import { mergeClassNames } from "../../lib/utils";
import { kFocusRing, kInvalidRing } from "./button";

// No pointer-events-none when disabled: the field itself ignores the pointer
// and the not-allowed cursor must still show.
export function Input({ className, type, ...props }: ComponentProps<"input">) {
  return (
    <input
      type={type}
      data-slot="input"
      className={mergeClassNames(
        "flex h-9 w-full min-w-0 rounded-md border border-input bg-transparent px-3 py-1 text-base transition-[color,box-shadow] md:text-sm",
        "placeholder:text-muted-foreground selection:bg-primary selection:text-primary-foreground",
        "disabled:cursor-not-allowed disabled:opacity-50 dark:bg-input/30",
        kFocusRing,
        kInvalidRing,
        className,
      )}
      {...props}
    />
  );
}
