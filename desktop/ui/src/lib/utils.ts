import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/**
 * One class text from texts, lists and records of class name to condition
 * (false, null and empty values dropped). Of utility classes that set the
 * same property the later wins, so a caller's "h-8" replaces a component's
 * "h-9"; the merger caches its answers for repeated texts.
 */
export function mergeClassNames(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

/**
 * Builds the merger's tables (it builds them at its first call, some tens
 * of milliseconds on a slow phone), so that a caller can have that done in
 * a task of its own rather than inside the first page's render.
 */
export function prepareClassNames(): void {
  twMerge("");
}
