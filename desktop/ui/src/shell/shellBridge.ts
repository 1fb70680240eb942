// The two bindings to the desktop window shell. On its own pages, before any
// page script runs, the shell sets window.__BRINDLE_SHELL__ = true and
// window.__BRINDLE_INVOKE__(cmd, args, options), which resolves with the
// command's JSON answer or rejects with the error text.

export type ShellCommandArgs = Record<string, unknown>;

/** Passed through to the shell unchanged; the shell reads what it knows. */
export type ShellCallOptions = Record<string, unknown>;

export type ShellInvoke = (cmd: string, args: ShellCommandArgs, options?: ShellCallOptions) => Promise<unknown>;

declare global {
  interface Window {
    __BRINDLE_SHELL__?: boolean;
    __BRINDLE_INVOKE__?: ShellInvoke;
  }
}

export const kShellChannelMissing = "The desktop shell's command channel is not available";

/** True on the pages the desktop shell loads; false in a plain browser. */
export function isInsideShell(): boolean {
  return window.__BRINDLE_SHELL__ === true;
}

/** Forwards one command to the shell; its answer and its failure come back unchanged. */
export function invokeCommand<T = unknown>(cmd: string, args: ShellCommandArgs = {}, options?: ShellCallOptions): Promise<T> {
  const invoke = window.__BRINDLE_INVOKE__;
  if (typeof invoke !== "function") return Promise.reject(new Error(kShellChannelMissing));
  return invoke(cmd, args, options) as Promise<T>;
}
