// The bindings to the desktop shell and the URL opener over them (jsdom):
// the flag, the command channel, and the opener chosen as its module loads.
import { afterEach, describe, expect, it, vi } from "vitest";

import { invokeCommand, isInsideShell, kShellChannelMissing } from "../../src/shell/shellBridge";
import { kOpenUrlCommand, urlOpenerTexts } from "../../src/lib/urlOpenerTexts";

afterEach(() => {
  delete window.__BRINDLE_SHELL__;
  delete window.__BRINDLE_INVOKE__;
  vi.restoreAllMocks();
  vi.resetModules();
});

describe("isInsideShell", () => {
  it.each([
    [undefined, false],
    [false, false],
    [true, true],
  ])("flag %s gives %s", (flag, expected) => {
    if (flag !== undefined) window.__BRINDLE_SHELL__ = flag;
    expect(isInsideShell()).toBe(expected);
  });
});

describe("invokeCommand", () => {
  it("forwards the command, its arguments ({} when not given) and the options, and hands back the answer", async () => {
    const invoke = vi.fn(async () => ({ ok: 1 }));
    window.__BRINDLE_INVOKE__ = invoke;
    expect(await invokeCommand("check_service_status")).toEqual({ ok: 1 });
    await invokeCommand("a", { b: 2 }, { headers: {} });
    expect(invoke.mock.calls).toEqual([
      ["check_service_status", {}, undefined],
      ["a", { b: 2 }, { headers: {} }],
    ]);
  });

  it("passes the shell's rejection on unchanged", async () => {
    window.__BRINDLE_INVOKE__ = () => Promise.reject("command not allowed");
    await expect(invokeCommand("x")).rejects.toBe("command not allowed");
  });

  it("fails without the shell's channel", async () => {
    await expect(invokeCommand("x")).rejects.toThrow(kShellChannelMissing);
  });
});

describe("urlOpener", () => {
  const kUrl = "http://localhost:8080";

  async function loadOpener() {
    return (await import("../../src/lib/urlOpener")).urlOpener;
  }

  it("inside the shell invokes the opener plug-in with the address", async () => {
    window.__BRINDLE_SHELL__ = true;
    const invoke = vi.fn(async () => null);
    window.__BRINDLE_INVOKE__ = invoke;
    const opener = await loadOpener();
    await opener.open(kUrl);
    expect(invoke.mock.calls).toEqual([[kOpenUrlCommand, { url: kUrl }, undefined]]);
    expect(kOpenUrlCommand).toBe("plugin:opener|open_url");
  });

  it("inside the shell fails with Failed to open URL when the command is refused", async () => {
    window.__BRINDLE_SHELL__ = true;
    window.__BRINDLE_INVOKE__ = () => Promise.reject("not allowed");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const opener = await loadOpener();
    await expect(opener.open(kUrl)).rejects.toThrow(new Error(urlOpenerTexts.failed(kUrl)));
    expect(urlOpenerTexts.failed(kUrl)).toBe("Failed to open URL: http://localhost:8080");
    expect(logged).toHaveBeenCalledWith(urlOpenerTexts.shellOpenerFailed(kUrl), "not allowed");
  });

  it("in a plain browser opens a new window, and fails when it gives none back", async () => {
    const open = vi.spyOn(window, "open").mockReturnValueOnce({ opener: window } as unknown as Window).mockReturnValueOnce(null);
    const opener = await loadOpener();
    await opener.open(kUrl);
    await expect(opener.open(kUrl)).rejects.toThrow(new Error(urlOpenerTexts.blocked(kUrl)));
    expect(open.mock.calls).toEqual([
      [kUrl, "_blank"],
      [kUrl, "_blank"],
    ]);
  });
});
