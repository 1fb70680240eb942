// @vitest-environment node
// A test past its limit goes on running: the tests after it in its file are
// skipped with a note rather than failed by what it still does.
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { expect, it } from "vitest";

const uiDir = fileURLToPath(new URL("../../", import.meta.url));

type Report = { testResults: { message: string; assertionResults: { title: string; status: string }[] }[] };

it("ASlowFirstTestLeavesNoStateToTheNext", async () => {
  const args = ["node_modules/vitest/vitest.mjs", "run", "--config", "test/overrun-fixture/vitest.config.ts", "--reporter=json"];
  // The fixture's first test fails by design, so the run exits non-zero.
  const run = await promisify(execFile)(process.execPath, args, { cwd: uiDir }).catch(
    (failed: { stdout: string; stderr: string }) => failed,
  );
  const [file] = (JSON.parse(run.stdout) as Report).testResults;
  expect(file.assertionResults.map(({ title, status }) => ({ title, status })), file.message || run.stderr).toEqual([
    { title: "slow", status: "failed" },
    { title: "next", status: "skipped" },
  ]);
});
