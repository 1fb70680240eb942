// What the shell test page and its tests share (no page code: the tests run in Node).
import type { toast } from "sonner";

export const kPageFault = "The test page failed while rendering";
export const kRootFault = "The root failed while rendering";
export const kRecovered = "Recovered";
export const kLazyPageText = "The lazy test page";

declare global {
  interface Window {
    shellPage: { fault: boolean; renders: number; toast: typeof toast };
  }
}
