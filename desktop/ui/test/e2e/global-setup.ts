// Builds once for the whole Chromium suite: the test pages (the engine API
// client's harness, the fixture page and the shell test page, one build) and
// the release build. Under ctest the release build is the one the desktop
// build already made (BRINDLE_UI_RELEASE_DIR): on two cores a build of it
// costs about a minute, and the tests never write into it.
import { rm } from "node:fs/promises";
import { join } from "node:path";

import type { TestProject } from "vitest/node";

import { buildInto, uiDir } from "../support/build";

/** The test pages' paths in their build, as servePages serves it. */
export const kTestPages = { harness: "/e2e/harness/", fixtures: "/fixture-page/", shell: "/" } as const;

declare module "vitest" {
  export interface ProvidedContext {
    /** The test pages' build: the harness, the fixture page and the shell test page (kTestPages). */
    testPagesDir: string;
    /** The release build, as `npm run build` makes dist/. */
    releaseDir: string;
  }
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const testDir = join(uiDir, "test");
  const pages = Object.values(kTestPages).map((path) => `${path.slice(1)}index.html`);
  const testPagesDir = await buildInto({ root: testDir, pages, mode: "test" });
  const builtRelease = process.env.BRINDLE_UI_RELEASE_DIR;
  const releaseDir = builtRelease ?? (await buildInto());
  project.provide("testPagesDir", testPagesDir);
  project.provide("releaseDir", releaseDir);
  const made = builtRelease ? [testPagesDir] : [testPagesDir, releaseDir];
  return async () => {
    await Promise.all(made.map((dir) => rm(dir, { recursive: true, force: true })));
  };
}
