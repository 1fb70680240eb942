// An error toast keeps what went wrong: its title is the action's own words,
// its description the reason the failure carried (the engine's text, as text).
import { toast } from "sonner";

import { visibleText } from "./visibleText";

/** The reason a failure gives beyond its title: an engine error's details, else an error's message. */
export function failureReason(error: unknown): string | undefined {
  if (typeof error !== "object" || error === null) return typeof error === "string" && error !== "" ? error : undefined;
  const { details, message } = error as { details?: unknown; message?: unknown };
  if (typeof details === "string" && details !== "") return details;
  if (typeof message === "string" && message !== "") return message;
  return undefined;
}

// The title may hold a label, the reason any engine text: their controls are shown, not obeyed.
export function toastFailure(title: string, error: unknown): void {
  const description = failureReason(error);
  if (description === undefined) toast.error(visibleText(title));
  else toast.error(visibleText(title), { description: visibleText(description) });
}
