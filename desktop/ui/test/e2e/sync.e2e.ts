// The sync set-up dialog and the sync card in Chromium, on the test page
// served from the engine's development origin: the engine and the account
// service are fakes behind routes; the sync service's status endpoint is
// the loopback server form on port 9000, for its reason phrases and held
// heads. The page clock drives the 3 s polling. Fixed ports: ctest runs
// this suite in its own network namespace.
import type { Locator, Page, Request } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { accountPaths, accountTexts, kAccountRequestLimitMs } from "../../src/api/accountClient";
import { tolvdStatusTexts } from "../../src/api/tolvdStatusClient";
import { syncCardTexts } from "../../src/components/sync/texts";
import { setupTexts } from "../../src/components/sync/texts";
import { tolvdStatusErrors } from "../../src/store/appStore";
import { binaryService, FakeEngine, instanceOf, manifestOf, routeFakeEngine, runningStatus, serveFakeEngine, stoppedStatus } from "../fake-engine";
import {
  FakeAccountService,
  FakeTolvd,
  kAccountBase,
  kAccountUrlPattern,
  kTolvdPort,
  kTolvdStatusUrl,
  kTolvdUrlPattern,
  orgOne,
  orgTwo,
} from "../fake-sync";
import { kTestPages } from "./global-setup";
import { kPagePort, serveShellPage } from "./app-pages";
import { pagePerTest } from "./support/suite";

const kDevOrigin = kPagePort;
/** How long a poll waits for the page to catch up: generous, for loaded machines. */
const kPatience = { timeout: 15_000 };
// The build settings of the test pages (.env.test).
const kTestKey = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const kTestIv = "FEDCBA9876543210FEDCBA9876543210";

let page: Page;
let engine: FakeEngine;
let account: FakeAccountService;
/** "METHOD url" of every request to the engine and the account service, preflights left out, in the order sent. */
let sent: string[];

// The test pages: the fixture page, and the shell test page (the real routes) for every other path.
pagePerTest(serveShellPage, {}, (opened) => ({ page, engine } = opened));

beforeEach(async () => {
  engine.storeManifest(manifestOf("1", [binaryService("web"), binaryService("tolvd", { port: kTolvdPort })]));
  engine.instances[1].status = runningStatus(4242, kTolvdPort);
  engine.overrides = { web: { env: { PORT: "8080" }, env_merge_strategy: "replace", args: [], args_merge_strategy: "merge" } };
  account = new FakeAccountService();
  sent = [];
  page.on("request", (request: Request) => {
    const url = new URL(request.url());
    if (request.method() !== "OPTIONS" && (url.port === "7333" || url.host === "accounts.test.invalid")) {
      sent.push(`${request.method()} ${url.pathname}${url.search}`);
    }
  });
  await routeFakeEngine(page, account, kAccountUrlPattern);
});

async function open(fixture: string): Promise<void> {
  if (page.url() === "about:blank") {
    await page.goto(`http://localhost:${kDevOrigin}${kTestPages.fixtures}`);
    await page.waitForFunction(() => window.fixturePage !== undefined);
  }
  await page.evaluate((name) => window.fixturePage.mount(name), fixture);
  await page.waitForSelector(`body[data-fixture="${fixture}"]`);
}

const dialog = () => page.getByRole("dialog");
const title = () => dialog().locator("[data-slot=dialog-title]");
const toast = (text: string) => page.locator("[data-sonner-toast]").filter({ has: page.getByText(text, { exact: true }) }).first();
const alertOf = (root: Locator) => root.locator("[data-slot=alert]");

async function openDialog(): Promise<void> {
  await page.getByRole("button", { name: "Set up sync" }).click();
  await title().filter({ hasText: setupTexts.steps.login.title }).waitFor();
}

async function signIn(email = "u@x.io", password = "p"): Promise<void> {
  await page.locator("#email").fill(email);
  await page.locator("#password").fill(password);
  await dialog().getByRole("button", { name: setupTexts.signIn, exact: true }).click();
}

function accountCalls(): string[] {
  return sent.filter((line) => !line.includes("/api/"));
}

describe("the set-up dialog", () => {
  it("signs in, selects the one organisation at once, saves, restarts tolvd, closes and starts again at Sign In", async () => {
    account.password = "pw-secret-1";
    account.token = "tok-secret-2";
    const logged: string[] = [];
    page.on("console", (message) => logged.push(message.text()));
    await open("sync-setup-dialog");
    await openDialog();
    await signIn("u@x.io", account.password);
    await title().filter({ hasText: setupTexts.steps["select-org"].title }).waitFor();
    const continueButton = dialog().getByRole("button", { name: setupTexts.continue });
    expect(await continueButton.isEnabled()).toBe(true);
    expect(await dialog().getByRole("button", { name: "Org One" }).getAttribute("aria-pressed")).toBe("true");
    await continueButton.click();

    await toast(setupTexts.configurationSaved).waitFor();
    await toast(setupTexts.configuredFor("Org One")).waitFor();
    await dialog().waitFor({ state: "detached" });
    expect(await page.getByTestId("successes").innerText()).toBe("1");
    expect(sent.slice(0, 7)).toEqual([
      "POST /auth/sign-in/email",
      "GET /organization-members?uid=u1&$expand=organization",
      "POST /system-quellmars",
      "GET /api/services/overrides",
      "POST /api/services/overrides",
      "GET /api/services/overrides",
      "POST /api/services/tolvd/restart",
    ]);
    expect(account.requestsTo("GET", "/organization-members")[0].headers["authorization"]).toBe("Bearer tok-secret-2");
    expect(account.requestsTo("POST", "/system-quellmars")[0].body).toBe('{"organization":"o1"}');
    const document = JSON.parse(engine.requestsTo("POST", "/api/services/overrides")[0].body!);
    expect(Object.keys(document)).toEqual(["web", "tolvd"]);
    expect(document.web).toEqual(engine.overrides!.web);

    await openDialog();
    expect(await page.locator("#email").inputValue()).toBe("");
    // Secrets stay off the console: password, token, the document, key and IV.
    for (const secret of [account.password, account.token, "SYNC_KEY", kTestKey, kTestIv]) {
      expect(logged.filter((line) => line.includes(secret))).toEqual([]);
    }
  });

  it("shows a refused sign-in in the form's alert and a toast", async () => {
    const cases: { answer: Parameters<FakeAccountService["respond"]>[2]; message: string }[] = [
      { answer: { status: 401, json: { message: "Bad creds" } }, message: "Bad creds" },
      { answer: { status: 401, json: { error: "E" } }, message: "E" },
      { answer: { status: 503, text: "<html>down</html>" }, message: "Service Unavailable" },
      { answer: { json: { user: { id: "u1", email: "u@x.io", name: "U" } } }, message: accountTexts.tokenNotReceived },
    ];
    for (const { answer, message } of cases) {
      account.respond("POST", "/auth/sign-in/email", answer);
      await open("sync-setup-dialog");
      await openDialog();
      await signIn();
      const alert = alertOf(dialog());
      await alert.filter({ hasText: message }).waitFor();
      expect(await alert.locator("[data-slot=alert-title]").innerText()).toBe(setupTexts.loginFailedTitle);
      expect(await alert.locator("[data-slot=alert-description]").innerText()).toBe(message);
      await toast(message).waitFor();
      expect(await title().innerText()).toBe(setupTexts.steps.login.title);
    }
  });

  it("memberships that are all bare ids: 'No organizations found for this account' without a toast", async () => {
    account.withOrganizations("o1", null);
    await open("sync-setup-dialog");
    await openDialog();
    await signIn();
    await alertOf(dialog()).filter({ hasText: setupTexts.noOrganizations }).waitFor();
    expect(await page.locator("[data-sonner-toast]").count()).toBe(0);
  });

  it("checks the form before anything is sent, and sends nothing to a plain-http API server", async () => {
    await open("sync-setup-dialog");
    await openDialog();
    await dialog().getByRole("button", { name: setupTexts.signIn, exact: true }).click();
    await dialog().getByText(setupTexts.emailRequired).waitFor();
    await dialog().getByText(setupTexts.passwordRequired).waitFor();
    // Typing clears that field's error only.
    await page.locator("#password").fill("p");
    expect(await dialog().getByText(setupTexts.passwordRequired).count()).toBe(0);
    expect(await dialog().getByText(setupTexts.emailRequired).count()).toBe(1);

    await signIn(" a@b.c");
    await dialog().getByText(setupTexts.emailInvalid).waitFor();
    expect(sent).toEqual([]);

    await dialog().getByRole("button", { name: setupTexts.advanced }).click();
    await page.locator("#api-server").fill("http://accounts.test.invalid");
    await signIn();
    await alertOf(dialog()).filter({ hasText: accountTexts.insecureServer }).waitFor();
    expect(sent).toEqual([]);
  });

  it("the back arrow empties e-mail and password and keeps both server fields; the API server overwrites the sync server", async () => {
    account.withOrganizations(orgOne, orgTwo);
    await open("sync-setup-dialog");
    await openDialog();
    await dialog().getByRole("button", { name: setupTexts.advanced }).click();
    const apiServer = page.locator("#api-server");
    const syncServer = page.locator("#sync-server");
    expect(await syncServer.inputValue()).toBe("https://sync.test.invalid");
    await syncServer.fill("https://mine.test.invalid");
    await apiServer.fill("https://api.accounts.test.invalid");
    expect(await syncServer.inputValue()).toBe("https://sync.accounts.test.invalid");
    await apiServer.fill("https://accounts.test.invalid");
    await syncServer.fill("https://mine.test.invalid");
    await signIn();

    await title().filter({ hasText: setupTexts.steps["select-org"].title }).waitFor();
    const continueButton = dialog().getByRole("button", { name: setupTexts.continue });
    expect(await continueButton.isDisabled()).toBe(true);
    await dialog().getByRole("button", { name: "Org Two" }).click();
    expect(await continueButton.isEnabled()).toBe(true);

    await dialog().getByRole("button", { name: setupTexts.back }).click();
    await title().filter({ hasText: setupTexts.steps.login.title }).waitFor();
    expect(await page.locator("#email").inputValue()).toBe("");
    expect(await page.locator("#password").inputValue()).toBe("");
    await dialog().getByRole("button", { name: setupTexts.advanced }).click();
    expect(await apiServer.inputValue()).toBe("https://accounts.test.invalid");
    expect(await syncServer.inputValue()).toBe("https://mine.test.invalid");
  });

  it("an overrides re-read answered 500 fails the step with its message and posts nothing", async () => {
    engine.respond("GET", "/api/services/overrides", { status: 500, json: { error: "db locked" } });
    await open("sync-setup-dialog");
    await openDialog();
    await signIn();
    await dialog().getByRole("button", { name: setupTexts.continue }).click();
    await toast("Server error").waitFor();
    await title().filter({ hasText: setupTexts.steps["select-org"].title }).waitFor();
    expect(engine.requestsTo("POST", "/api/services/overrides")).toHaveLength(0);
    expect(accountCalls()).toContain("POST /system-quellmars");
  });
});

describe("the /configure page", () => {
  const heading = () => page.locator("[data-slot=card-title]");
  // The store's polling runs beside the set-up.
  const polled = new Set(["GET /api/orchestrator/status", "GET /api/services"]);

  async function setUp(): Promise<void> {
    await page.goto(`http://localhost:${kDevOrigin}/configure`);
    await heading().filter({ hasText: setupTexts.steps.login.title }).waitFor();
    // The store has started once it has listed the services.
    await expect.poll(() => engine.requestsTo("GET", "/api/services").length, kPatience).toBeGreaterThan(0);
    await page.locator("#email").fill("u@x.io");
    await page.locator("#password").fill("p");
    await page.getByRole("button", { name: setupTexts.signIn, exact: true }).click();
    await page.getByRole("button", { name: setupTexts.continue }).click();
    await page.waitForURL(`http://localhost:${kDevOrigin}/`);
  }

  it("with the engine running: the requests in order, the document keeping 'web', the two toasts, then /", async () => {
    await setUp();
    await toast(setupTexts.configurationSaved).waitFor();
    await toast(setupTexts.configuredFor("Org One")).waitFor();
    expect(sent.filter((line) => !polled.has(line)).slice(0, 8)).toEqual([
      "GET /api/manifest",
      "GET /api/services/overrides",
      "POST /auth/sign-in/email",
      "GET /organization-members?uid=u1&$expand=organization",
      "POST /system-quellmars",
      "GET /api/services/overrides",
      "POST /api/services/overrides",
      "GET /api/services/overrides",
    ]);
    expect(sent.filter((line) => !polled.has(line))[8]).toBe("POST /api/services/tolvd/restart");
    expect(account.requestsTo("GET", "/organization-members")[0].headers["authorization"]).toBe("Bearer t");
    expect(account.requestsTo("POST", "/auth/sign-in/email")[0].body).toBe('{"email":"u@x.io","password":"p"}');
    expect(account.requestsTo("POST", "/system-quellmars")[0].body).toBe('{"organization":"o1"}');
    const document = JSON.parse(engine.requestsTo("POST", "/api/services/overrides")[0].body!);
    expect(document.web).toEqual({ env: { PORT: "8080" }, env_merge_strategy: "replace", args: [], args_merge_strategy: "merge" });
    expect(Object.keys(document.tolvd)).toEqual(["env", "env_merge_strategy", "args", "args_merge_strategy"]);
    expect(Object.keys(document.tolvd.env)).toEqual([
      "SYNC_KEY",
      "SYNC_ORGANIZATION",
      "SYNC_REMOTE_URI",
      "SYNC_INSTANCE_ID",
      "ENC_BILLING_INVOICES",
      "ENC_BILLING_ITEMS",
      "ENC_BILLING_PAYMENTS",
      "ENC_MEDICAL_RECORDS",
      "ENC_PERSONAL_DETAILS",
    ]);
    const { env } = document.tolvd;
    expect(document.tolvd).toMatchObject({ env_merge_strategy: "merge", args: [], args_merge_strategy: "merge" });
    expect(env).toMatchObject({ SYNC_KEY: "qc-1", SYNC_ORGANIZATION: "o1", SYNC_REMOTE_URI: "https://sync.test.invalid" });
    expect(env.SYNC_INSTANCE_ID).toMatch(/^[A-Za-z0-9_-]{21}$/);
    const values = new Set(Object.entries(env).filter(([k]) => k.startsWith("ENC_")).map(([, v]) => v));
    expect([...values]).toEqual([`1::1::${kTestKey}::${kTestIv}`]);
    expect([...values][0]).toHaveLength(104);
  });

  it("with the engine stopped: the engine is started instead, 'Starting services...', then /", async () => {
    engine.running = false;
    await setUp();
    await toast(setupTexts.startingServices).waitFor();
    expect(engine.requestsTo("POST", "/api/orchestrator/start")).toHaveLength(1);
    expect(engine.requestsTo("POST", "/api/services/tolvd/restart")).toHaveLength(0);
  });
});

describe("the sync card", () => {
  let tolvd: FakeTolvd;
  let tolvdServer: Awaited<ReturnType<typeof serveFakeEngine>> | undefined;

  beforeEach(async () => {
    tolvd = new FakeTolvd();
    await routeFakeEngine(page, tolvd, kTolvdUrlPattern);
  });

  afterEach(async () => {
    await tolvdServer?.close();
    tolvdServer = undefined;
  });

  // A route always sends a whole answer at once: reason phrases and held heads need the server.
  async function serveTolvd(): Promise<void> {
    await page.unroute(kTolvdUrlPattern);
    tolvdServer = await serveFakeEngine(tolvd, kTolvdPort);
  }

  // A fact: its icon, its label span ("<label>:") and its value span.
  const fact = (label: string) => page.getByText(`${label}:`, { exact: true }).locator("..");

  async function tooltipOf(label: string): Promise<string> {
    await fact(label).hover();
    const box = fact(label).getByRole("tooltip");
    await box.waitFor();
    return box.innerText();
  }

  it("not set up: the yellow card, and 'Configure Sync Service' opens the set-up at once", async () => {
    await open("sync-card-not-configured");
    const card = page.locator("[data-slot=card]").first();
    expect(await card.innerText()).toContain(syncCardTexts.notConfigured);
    expect(await card.getByText(syncCardTexts.configurationRequired("tolvd")).count()).toBe(1);
    expect(await card.getByText(syncCardTexts.configurePrompt).count()).toBe(1);
    expect(await card.getByText(syncCardTexts.port(kTolvdPort)).count()).toBe(1);
    expect(await card.getAttribute("class")).toContain("border-yellow-200");
    await card.getByRole("button", { name: syncCardTexts.configureButton }).click();
    await title().filter({ hasText: setupTexts.steps.login.title }).waitFor();
    expect(tolvd.requests).toHaveLength(0);
  });

  it("set up: 'Reconfigure' asks first; Cancel only closes, Continue opens the set-up", async () => {
    await open("sync-card-running");
    const confirm = page.getByRole("alertdialog");
    for (const choice of [syncCardTexts.cancel, syncCardTexts.continue]) {
      await page.getByRole("button", { name: "Service actions" }).click();
      await page.getByRole("menuitem", { name: syncCardTexts.reconfigure }).click();
      await confirm.getByText(syncCardTexts.confirmTitle).waitFor();
      expect(await confirm.getByText(syncCardTexts.confirmText).count()).toBe(1);
      await confirm.getByRole("button", { name: choice }).click();
      await confirm.waitFor({ state: "detached" });
    }
    await title().filter({ hasText: setupTexts.steps.login.title }).waitFor();
  });

  it("an empty sync key counts as set up", async () => {
    await open("sync-card-empty-key");
    await fact(syncCardTexts.config).waitFor();
    expect(await page.getByText(syncCardTexts.notConfigured).count()).toBe(0);
  });

  it("polls every 3 s while running; keeps the health through a 503 and a held head; stops with ' (Last)'", async () => {
    await serveTolvd();
    // Paused: each poll comes when the test runs the clock, never because a
    // loaded machine let three real seconds pass between two of its steps.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 60_000);
    await open("sync-card-running");
    const syncValue = () => fact(syncCardTexts.sync).locator("span").nth(1);
    await fact(syncCardTexts.sync).filter({ hasText: "Synced" }).waitFor();
    expect(await tooltipOf(syncCardTexts.sync)).toContain(syncCardTexts.detailsTitle);

    tolvd.respond({ status: 503, json: { down: true } });
    await page.clock.runFor(3000);
    await expect.poll(() => tolvd.requests.length, kPatience).toBe(2);
    await expect.poll(() => tooltipOf(syncCardTexts.sync), kPatience).toContain("HTTP 503: Service Unavailable");
    expect(await tooltipOf(syncCardTexts.sync)).toContain(syncCardTexts.errorTitle);
    expect(await syncValue().innerText()).toBe("Synced");

    await page.clock.runFor(3000);
    await expect.poll(() => tolvd.requests.length, kPatience).toBe(3);
    await expect.poll(() => tooltipOf(syncCardTexts.sync), kPatience).toContain(syncCardTexts.detailsTitle);
    expect(tolvd.requests.map((r) => [r.url, r.headers["accept"]])).toEqual(Array(3).fill([kTolvdStatusUrl, "application/json"]));

    // The next two heads never come: the first gives up at its 3 s, while the second still waits.
    tolvd.respond({ stallHead: true }, { stallHead: true });
    await page.clock.runFor(3000);
    await expect.poll(() => tolvd.requests.length, kPatience).toBe(4);
    await page.clock.runFor(3000);
    await expect.poll(() => tooltipOf(syncCardTexts.sync), kPatience).toContain(tolvdStatusTexts.timeout);
    expect(await syncValue().innerText()).toBe("Synced");

    const stopped = instanceOf(binaryService("tolvd", { label: "Tolvd Sync", port: kTolvdPort }), stoppedStatus());
    await page.evaluate((service) => window.syncFixture.store.setState({ services: [service] }), stopped);
    await syncValue().filter({ hasText: `Synced${syncCardTexts.last}` }).waitFor();
    const asked = tolvd.requests.length;
    await page.clock.runFor(9000);
    expect(tolvd.requests.length).toBe(asked);
  });

  it("fetches nothing without a tolvd service or without its port", async () => {
    await open("sync-card-running");
    await expect.poll(() => tolvd.requests.length, kPatience).toBe(1);
    const outcomes = await page.evaluate(async (services) => {
      const store = window.syncFixture.store;
      store.getState().stopTolvdPolling();
      const errors: (string | null)[] = [];
      for (const list of services) {
        store.setState({ services: list });
        await store.getState().fetchTolvdStatus();
        errors.push(store.getState().tolvdStatusError);
      }
      return errors;
    }, [[instanceOf(binaryService("web"))], [instanceOf(binaryService("tolvd"), runningStatus(4242, null))]]);
    expect(outcomes).toEqual([tolvdStatusErrors.notFound, tolvdStatusErrors.notRunning]);
    expect(tolvd.requests).toHaveLength(1);
  });
});

// Last in the file: the page clock that the time limit needs stays with the browser's context.
describe("an account host that never answers", () => {
  /** The sign-in requests are taken and never answered. */
  async function neverAnswerSignIn(): Promise<void> {
    await page.route(`${kAccountBase}${accountPaths.signIn}`, async (route) => {
      if (route.request().method() === "OPTIONS") return route.fallback();
      await new Promise(() => {});
    });
  }

  it("SignInCanBeCancelled: Signing in... offers a Cancel that frees the form, with no failure shown", async () => {
    await neverAnswerSignIn();
    await open("sync-setup-dialog");
    await openDialog();
    await signIn();
    await dialog().getByText(setupTexts.signingIn).waitFor();
    await dialog().getByRole("button", { name: setupTexts.cancelSignIn, exact: true }).click();
    const signInButton = dialog().getByRole("button", { name: setupTexts.signIn, exact: true });
    await expect.poll(() => signInButton.isEnabled(), kPatience).toBe(true);
    expect(await alertOf(dialog()).count()).toBe(0);
    expect(await page.locator("[data-sonner-toast]").count()).toBe(0);
  });

  it("AccountHostThatNeverAnswersGivesUpWithinItsLimit: the form says so in words to act on", async () => {
    await neverAnswerSignIn();
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 60_000);
    await open("sync-setup-dialog");
    await openDialog();
    await signIn();
    await dialog().getByText(setupTexts.signingIn).waitFor();
    await page.clock.runFor(kAccountRequestLimitMs);
    const message = accountTexts.noAnswer(new URL(kAccountBase).host, kAccountRequestLimitMs / 1000);
    await alertOf(dialog()).filter({ hasText: message }).waitFor(kPatience);
    expect(await dialog().getByRole("button", { name: setupTexts.signIn, exact: true }).isEnabled()).toBe(true);
  });
});
