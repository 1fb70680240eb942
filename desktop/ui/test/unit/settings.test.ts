// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import { afterEach, describe, expect, it, vi } from "vitest";

import * as settings from "../../src/config/settings";

const kRepositoryEnv = fileURLToPath(new URL("../../.env", import.meta.url));

// KEY=VALUE lines of an .env file, comments left out.
function readEnvFile(path: string): Record<string, string> {
  const lines = readFileSync(path, "utf8").split("\n");
  const pairs = lines.filter((l) => /^\w+=/.test(l)).map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]);
  return Object.fromEntries(pairs);
}

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

describe("build settings", () => {
  it("come from the test configuration", () => {
    expect(settings.defaultManifestUrl).toBe("https://downloads.test.invalid/brindle/manifests/quellmar.json");
    expect(settings.defaultApiServer).toBe("https://accounts.test.invalid");
    expect(settings.syncEncryptionKey).toMatch(/^[0-9A-F]{64}$/);
    expect(settings.syncEncryptionIv).toMatch(/^[0-9A-F]{32}$/);
  });

  it("the repository's defaults are placeholders: reserved hosts, no key, no IV", () => {
    const env = readEnvFile(kRepositoryEnv);
    expect(Object.keys(env).sort()).toEqual(["VITE_ACCOUNT_API_BASE", "VITE_DOWNLOAD_BASE", "VITE_SYNC_ENC_IV", "VITE_SYNC_ENC_KEY"]);
    for (const key of ["VITE_DOWNLOAD_BASE", "VITE_ACCOUNT_API_BASE"]) {
      expect(new URL(env[key]).protocol).toBe("https:");
      expect(new URL(env[key]).hostname).toMatch(/\.invalid$/);
    }
    expect(env.VITE_SYNC_ENC_KEY).toBe("");
    expect(env.VITE_SYNC_ENC_IV).toBe("");
  });

  it.each([
    ["https://dl.example.invalid", "https://dl.example.invalid/brindle/manifests/quellmar.json"],
    ["https://dl.example.invalid/", "https://dl.example.invalid/brindle/manifests/quellmar.json"],
    ["https://dl.example.invalid/mirror//", "https://dl.example.invalid/mirror/brindle/manifests/quellmar.json"],
  ])("a download base %s gives the default manifest %s", async (base, url) => {
    vi.stubEnv("VITE_DOWNLOAD_BASE", base);
    vi.stubEnv("VITE_ACCOUNT_API_BASE", `${base}`);
    const fresh = await import("../../src/config/settings");
    expect(fresh.defaultManifestUrl).toBe(url);
    expect(fresh.defaultApiServer.endsWith("/")).toBe(false);
  });
});
