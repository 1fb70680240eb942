// Opens an address in the user's browser: through the desktop shell's
// opener inside the shell, else as a new browser window. Chosen once, when
// the module that uses it loads.
import { invokeCommand, isInsideShell } from "../shell/shellBridge";
import { kOpenUrlCommand, urlOpenerTexts } from "./urlOpenerTexts";

export interface UrlOpener {
  /** Completes once the address has been handed on; fails with an Error. */
  open(url: string): Promise<void>;
}

export { kOpenUrlCommand, urlOpenerTexts } from "./urlOpenerTexts";

export class ShellUrlOpener implements UrlOpener {
  async open(url: string): Promise<void> {
    try {
      await invokeCommand(kOpenUrlCommand, { url });
    } catch (error) {
      console.error(urlOpenerTexts.shellOpenerFailed(url), error);
      throw new Error(urlOpenerTexts.failed(url));
    }
  }
}

export class BrowserUrlOpener implements UrlOpener {
  async open(url: string): Promise<void> {
    // With "noopener" in its features window.open answers null even when the
    // window opened, and a blocked pop-up could not be told apart; so the
    // new window's opener is cut here instead, before its page can run.
    const opened = window.open(url, "_blank");
    if (!opened) throw new Error(urlOpenerTexts.blocked(url));
    opened.opener = null;
  }
}

export const urlOpener: UrlOpener = isInsideShell() ? new ShellUrlOpener() : new BrowserUrlOpener();
