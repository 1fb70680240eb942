// axe-core (from npm, pinned in the lock) over the interface's views against
// the fake engine: the dashboard, the settings, the sync set-up, a dialog,
// the log sheet, and the dashboard with a menu or a select open. No
// violation of impact critical or serious may remain.
import { createRequire } from "node:module";

import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";

import { confirmationTexts, outcomeTexts, serviceCardTexts } from "../../../src/components/service-card/texts";
import { dashboardTexts as t } from "../../../src/pages/dashboard/dashboardTexts";
import { settingsTexts } from "../../../src/pages/settings/settingsTexts";
import { setupTexts } from "../../../src/components/sync/texts";
import { binaryService, manifestOf, runningStatus, staticService, type FakeEngine } from "../../fake-engine";
import { serveShellPage } from "../app-pages";
import { cardOf, chooseInCard, kDashboardPage, toastOf } from "./dashboard-pages";
import { pagePerTest } from "../support/suite";

const kAxeScript = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

let page: Page;
let engine: FakeEngine;
const pages = pagePerTest(serveShellPage, kDashboardPage, (opened) => ({ page, engine } = opened));

beforeEach(() => {
  engine.storeManifest(
    manifestOf("1", [
      binaryService("api", { label: "API", description: "The back end" }),
      staticService("site", 3000, { label: "Site" }),
      binaryService("worker", { label: "Worker" }),
    ]),
  );
  engine.instances[0].status = runningStatus(4242, 8080);
  engine.instances[0].status.health = { ...engine.instances[0].status.health, status: "healthy" };
  engine.instances[1].status = runningStatus(0, 3000);
  engine.instances[2].status.state = "Failed";
  engine.instances[2].status.error_message = "exit status 1";
  engine.logs.api = {
    stdout: ["\x1b[32mready\x1b[0m on :8080", '{"name":"api","msg":"listening","pid":42}', "plain line"],
    stderr: ["\x1b[31mwarning\x1b[0m slow"],
  };
});

interface Violation {
  id: string;
  impact: string;
  nodes: string[];
}

/** axe's violations on the page as it stands (of the given rules, or of all), with their nodes' selectors. */
async function violations(rules?: string[]): Promise<Violation[]> {
  await page.addScriptTag({ path: kAxeScript });
  return page.evaluate(async (runOnly) => {
    type Found = { violations: { id: string; impact: string; nodes: { target: string[]; failureSummary?: string }[] }[] };
    const axe = (window as unknown as { axe: { run: (context: Document, options: object) => Promise<Found> } }).axe;
    const { violations } = await axe.run(document, runOnly ? { runOnly } : {});
    return violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      nodes: violation.nodes.map((node) => `${node.target.join(" ")}: ${node.failureSummary ?? ""}`),
    }));
  }, rules);
}

/** axe's violations of impact critical or serious. */
async function severeViolations(): Promise<Violation[]> {
  return (await violations()).filter((violation) => violation.impact === "critical" || violation.impact === "serious");
}

async function openDashboard(): Promise<void> {
  await page.goto(`${pages.origin}/`);
  await page.getByText(t.subtitle).waitFor();
  await cardOf(page, "Worker").waitFor();
}

describe("no critical or serious axe violation", () => {
  it("AxeFindsNoSevereViolationOnTheDashboard", async () => {
    await openDashboard();
    expect(await severeViolations()).toEqual([]);
  });

  it("AxeFindsNoSevereViolationOnTheSettings", async () => {
    await page.goto(`${pages.origin}/settings`);
    await page.getByText(settingsTexts.manifestSection).waitFor();
    expect(await severeViolations()).toEqual([]);
  });

  it("AxeFindsNoSevereViolationOnTheSyncSetUp", async () => {
    await page.goto(`${pages.origin}/configure`);
    await page.getByText(setupTexts.steps.login.title).first().waitFor();
    expect(await severeViolations()).toEqual([]);
  });

  it("AxeFindsNoSevereViolationInADialog", async () => {
    await openDashboard();
    await chooseInCard(page, cardOf(page, "API"), serviceCardTexts.stop);
    await page.getByRole("alertdialog").waitFor();
    expect(await severeViolations()).toEqual([]);
  });

  it("AxeFindsNoSevereViolationInTheLogSheet, with lines selected", async () => {
    await openDashboard();
    await chooseInCard(page, cardOf(page, "API"), serviceCardTexts.viewLogs);
    await page.getByTestId("log-line").first().click();
    expect(await severeViolations()).toEqual([]);
  });

  it("AxeFindsNoSevereViolationInAToastUnderADarkPreference: the toasts, a refused start's among them, follow the light page", async () => {
    await page.emulateMedia({ colorScheme: "dark" });
    engine.respondAlways("POST", "/api/services/worker/start", { status: 422, json: { error: "Failed to start service 'worker': exit status 1" } });
    await openDashboard();
    await chooseInCard(page, cardOf(page, "API"), serviceCardTexts.checkHealth);
    await toastOf(page, "Service 'api' is healthy").waitFor();
    await chooseInCard(page, cardOf(page, "Worker"), serviceCardTexts.start);
    await page.getByRole("alertdialog").getByRole("button", { name: confirmationTexts.start.confirm }).click();
    const refused = toastOf(page, outcomeTexts.start.failed("Worker"));
    await refused.waitFor();
    // Read once it has faded in: half-way its colours are blended with the page's.
    await expect.poll(() => refused.evaluate((toast) => getComputedStyle(toast).opacity)).toBe("1");
    expect(await severeViolations()).toEqual([]);
  });

  const views = [
    { view: "dashboard", path: "/", shown: t.subtitle },
    { view: "settings", path: "/settings", shown: settingsTexts.manifestSection },
    { view: "sync set-up", path: "/configure", shown: setupTexts.steps.login.description },
  ];
  it.each(views)("EveryViewHasAMainLandmarkAndAnH1: the $view", async ({ path, shown }) => {
    await page.goto(`${pages.origin}${path}`);
    await page.getByText(shown).first().waitFor();
    expect(await violations(["landmark-one-main", "page-has-heading-one"])).toEqual([]);
  });

  it("AxeFindsNoSevereViolationWhileAMenuOrASelectIsOpen", async () => {
    await openDashboard();
    await cardOf(page, "API").getByRole("button", { name: serviceCardTexts.actionsButton }).click();
    await page.getByRole("menu").waitFor();
    expect(await severeViolations()).toEqual([]);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await page.getByRole("combobox", { name: t.filterPlaceholder }).click();
    await page.getByRole("listbox").waitFor();
    expect(await severeViolations()).toEqual([]);
  });
});
