// The sync set-up below its screens: the sync server's derivation, the form
// checks, the account client's requests and failure messages, the
// overrides document, and the flow against the fake engine and the fake
// account service (through stubbed fetches).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  accountClient,
  AccountRequestCancelled,
  accountTexts,
  createQuellmarClient,
  fetchOrganizations,
  kAccountRequestLimitMs,
  signIn,
} from "../../src/api/accountClient";
import { ApiClient } from "../../src/api/client";
import type { ServiceOverride } from "../../src/api/types";
import { deriveSyncServerUrl } from "../../src/components/sync/deriveSyncServerUrl";
import { checkLoginFields } from "../../src/components/sync/LoginForm";
import { encryptionKeyValue, kEncryptedTables, newInstanceId, tolvdOverride } from "../../src/components/sync/overrides";
import { createSetupFlow, type SetupFlowDeps } from "../../src/components/sync/setupFlow";
import { setupTexts } from "../../src/components/sync/texts";
import { createAppStore } from "../../src/store/appStore";
import { binaryService, createFetchStub, FakeEngine, manifestOf } from "../fake-engine";
import { FakeAccountService, kAccountBase, orgOne, orgTwo } from "../fake-sync";

const kKey = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const kIv = "FEDCBA9876543210FEDCBA9876543210";
const kEngineBase = "http://127.0.0.1:7333";
const kWebOverride: ServiceOverride = { env: { PORT: "8080" }, env_merge_strategy: "replace", args: ["--quiet"], args_merge_strategy: "merge" };

describe("deriveSyncServerUrl", () => {
  it.each([
    ["https://a.b.c:8443/path", "https://sync.b.c:8443"],
    ["https://b.c", "https://sync.b.c"],
    ["https://b.c:443", "https://sync.b.c"],
    ["http://b.c:443", "http://sync.b.c:443"],
    ["https://user:pw@a.b.c/x?q=1#f", "https://sync.b.c"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["not a url", "not a url"],
    ["", ""],
  ])("%s gives %s", (apiServer, expected) => {
    expect(deriveSyncServerUrl(apiServer)).toBe(expected);
  });

  // An address has no first label to replace: the sync server is on the same host.
  it.each([
    ["http://127.0.0.1:9558", "http://127.0.0.1:9558"],
    ["http://10.0.0.1", "http://10.0.0.1"],
    ["http://[::1]:9558", "http://[::1]:9558"],
  ])("SyncServerOfAnIpAddressIsOnThatHost: %s gives %s", (apiServer, expected) => {
    expect(deriveSyncServerUrl(apiServer)).toBe(expected);
  });
});

describe("the sign-in form's checks", () => {
  it.each<[string, string, string, object]>([
    ["both empty", "", "", { email: "Email is required", password: "Password is required" }],
    ["blanks only", "  ", " ", { email: "Email is required" }],
    ["a blank before", " a@b.c", "p", { email: "Please enter a valid email address" }],
    ["a blank after", "a@b.c ", "p", { email: "Please enter a valid email address" }],
    ["no dot after the @", "a@bc", "p", { email: "Please enter a valid email address" }],
    ["two @", "a@b@c.d", "p", { email: "Please enter a valid email address" }],
    ["valid", "u@x.io", "p", {}],
  ])("%s", (_, email, password, expected) => {
    expect(checkLoginFields(email, password)).toEqual(expected);
  });
});

describe("the account client", () => {
  let account: FakeAccountService;

  beforeEach(() => {
    account = new FakeAccountService();
    vi.stubGlobal("fetch", createFetchStub(account, { origin: "http://localhost:4000" }));
  });

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("sends the three requests with their headers and bodies", async () => {
    account.user.id = "u 1/ä";
    account.withOrganizations(orgOne, "o9", null, orgTwo);
    const { user, token } = await signIn(kAccountBase, "u@x.io", "p");
    expect(await fetchOrganizations(kAccountBase, user.id, token)).toEqual([orgOne, orgTwo]);
    expect(await createQuellmarClient(kAccountBase, "o1", token)).toMatchObject({ id: "qc-1", organization: "o1" });

    const [signInRequest, orgsRequest, clientRequest] = account.requests;
    expect(signInRequest).toMatchObject({ method: "POST", path: "/auth/sign-in/email", body: '{"email":"u@x.io","password":"p"}' });
    expect(signInRequest.headers).toMatchObject({ "content-type": "application/json", accept: "application/json" });
    expect(orgsRequest.url).toBe(`${kAccountBase}/organization-members?uid=u%201%2F%C3%A4&$expand=organization`);
    expect(orgsRequest.headers).toMatchObject({ "content-type": "application/json", authorization: "Bearer t" });
    expect(clientRequest).toMatchObject({ method: "POST", path: "/system-quellmars", body: '{"organization":"o1"}' });
    expect(clientRequest.headers["authorization"]).toBe("Bearer t");
  });

  it.each<[string, Parameters<FakeAccountService["respond"]>[2], string]>([
    ["401 with a message", { status: 401, json: { message: "Bad creds", error: "E" } }, "Bad creds"],
    ["401 with an error only", { status: 401, json: { error: "E" } }, "E"],
    ["401 with neither", { status: 401, json: {} }, "Authentication failed"],
    ["502 with a body that is no JSON", { status: 502, text: "<html>" }, "Bad Gateway"],
    ["a JSON null without a status text", { status: 500, statusText: "", json: null }, "Authentication failed"],
    ["2xx without user", { json: { token: "t" } }, "Invalid authentication response"],
    ["2xx with a user without id", { json: { user: { email: "u@x.io" }, token: "t" } }, "Invalid authentication response"],
    ["2xx without token", { json: { user: { id: "u1" } } }, "Authentication token not received"],
    ["AccountHostUnreachableSaysWhatToCheck: a refused connection", { refuse: true }, accountTexts.unreachable("accounts.test.invalid")],
  ])("sign-in: %s fails with %s", async (_, answer, message) => {
    account.respond("POST", "/auth/sign-in/email", answer);
    await expect(signIn(kAccountBase, "u@x.io", "p")).rejects.toThrow(message);
  });

  it("AccountHostThatNeverAnswersGivesUpWithinItsLimit: each of the three requests", async () => {
    vi.useFakeTimers();
    try {
      const calls = [
        () => signIn(kAccountBase, "u@x.io", "p"),
        () => fetchOrganizations(kAccountBase, "u1", "t"),
        () => createQuellmarClient(kAccountBase, "o1", "t"),
      ];
      for (const [path, method] of [["/auth/sign-in/email", "POST"], ["/organization-members", "GET"], ["/system-quellmars", "POST"]]) {
        account.respond(method, path, { stallHead: true });
      }
      for (const call of calls) {
        const outcome = expect(call()).rejects.toThrow(accountTexts.noAnswer("accounts.test.invalid", kAccountRequestLimitMs / 1000));
        await vi.advanceTimersByTimeAsync(kAccountRequestLimitMs);
        await outcome;
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it("SignInCanBeCancelled: the request is aborted and fails as cancelled", async () => {
    account.respond("POST", "/auth/sign-in/email", { stallHead: true });
    const cancel = new AbortController();
    const outcome = signIn(kAccountBase, "u@x.io", "p", cancel.signal);
    cancel.abort();
    await expect(outcome).rejects.toBeInstanceOf(AccountRequestCancelled);
  });

  it("the organisations' failure names the status text; the client's takes the body's message", async () => {
    account.respond("GET", "/organization-members", { status: 403, json: { message: "no" } });
    await expect(fetchOrganizations(kAccountBase, "u1", "t")).rejects.toThrow("Failed to fetch organizations: Forbidden");
    account.respond("POST", "/system-quellmars", { status: 409, json: { message: "Quota reached" } }, { status: 400, text: "x" }, { json: { id: "q" } });
    await expect(createQuellmarClient(kAccountBase, "o1", "t")).rejects.toThrow("Quota reached");
    await expect(createQuellmarClient(kAccountBase, "o1", "t")).rejects.toThrow("Bad Request");
    await expect(createQuellmarClient(kAccountBase, "o1", "t")).rejects.toThrow("Invalid quellmar client response");
  });

  it.each([
    ["http://accounts.test.invalid", false],
    ["ftp://accounts.test.invalid", false],
    ["accounts.test.invalid", false],
    ["http://10.0.0.1:8080", false],
    ["http://localhost:3000", true],
    ["http://127.0.0.1:3000", true],
    ["http://[::1]:3000", true],
    ["https://accounts.test.invalid", true],
  ])("the password goes to %s: %s", async (apiServer, sent) => {
    const outcome = signIn(apiServer, "u@x.io", "p");
    if (sent) await outcome.catch(() => {});
    else await expect(outcome).rejects.toThrow(accountTexts.insecureServer);
    expect(account.requests.length > 0).toBe(sent);
  });
});

describe("the overrides document", () => {
  it.each([
    ["the test settings", kKey, kIv, true],
    ["no key", "", kIv, false],
    ["no IV", kKey, "", false],
    ["a lower-case key", kKey.toLowerCase(), kIv, false],
    ["a short key", kKey.slice(1), kIv, false],
    ["a long IV", kKey, `${kIv}0`, false],
  ])("encryption value of %s", (_, key, iv, valid) => {
    const value = encryptionKeyValue(key, iv);
    if (!valid) return expect(value).toBeNull();
    expect(value).toBe(`1::1::${kKey}::${kIv}`);
    expect(value).toHaveLength(104);
  });

  it("instance ids: 21 URL-safe characters, drawn anew each time", () => {
    const ids = Array.from({ length: 200 }, newInstanceId);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it("the entry holds its four keys and nine variables in order, the server as typed", () => {
    const entry = tolvdOverride({ client: { id: "qc-1", organization: "o1" }, syncServer: " https://s ", instanceId: "i", encryptionKey: "k" });
    expect(Object.keys(entry)).toEqual(["env", "env_merge_strategy", "args", "args_merge_strategy"]);
    expect(Object.entries(entry.env!)).toEqual([
      ["SYNC_KEY", "qc-1"],
      ["SYNC_ORGANIZATION", "o1"],
      ["SYNC_REMOTE_URI", " https://s "],
      ["SYNC_INSTANCE_ID", "i"],
      ...kEncryptedTables.map((name) => [name, "k"]),
    ]);
    expect(entry).toMatchObject({ env_merge_strategy: "merge", args: [], args_merge_strategy: "merge" });
  });
});

describe("the set-up flow", () => {
  let engine: FakeEngine;
  let account: FakeAccountService;
  let notified: string[];
  let finished: string[];
  let deps: SetupFlowDeps;

  beforeEach(() => {
    engine = new FakeEngine();
    engine.storeManifest(manifestOf("1", [binaryService("web"), binaryService("tolvd")]));
    account = new FakeAccountService();
    const toEngine = createFetchStub(engine);
    const toAccount = createFetchStub(account);
    vi.stubGlobal("fetch", (input: RequestInfo | URL, init?: RequestInit) =>
      String(input).startsWith(kEngineBase) ? toEngine(input, init) : toAccount(input, init),
    );
    notified = [];
    finished = [];
    deps = {
      account: accountClient,
      engine: createAppStore(new ApiClient()),
      notify: { success: (m) => notified.push(`success: ${m}`), error: (m) => notified.push(`error: ${m}`) },
      encryption: { key: kKey, iv: kIv },
      finish: async (organization) => void finished.push(organization.name),
    };
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const flowOf = (extra: Partial<SetupFlowDeps> = {}) => createSetupFlow(kAccountBase, { ...deps, ...extra });
  const posted = () => engine.requestsTo("POST", "/api/services/overrides").map((r) => JSON.parse(r.body!));

  it("SetUpKeepsTheOtherServicesOverrides: the post holds every held entry, tolvd replaced in its place", async () => {
    const held = { tolvd: { env: { SYNC_KEY: "old" } }, web: kWebOverride };
    engine.overrides = held;
    const flow = flowOf();
    await flow.getState().signIn("u@x.io", "p");
    // The store's copy is stale: another page changed the overrides meanwhile.
    engine.overrides = { ...held, db: { env: { DB: "1" } } };
    await flow.getState().confirm();

    const [document] = posted();
    expect(Object.keys(document)).toEqual(["tolvd", "web", "db"]);
    expect(document.web).toEqual(kWebOverride);
    expect(document.db).toEqual({ env: { DB: "1" } });
    expect(document.tolvd.env.SYNC_KEY).toBe("qc-1");
    expect(engine.overrides).toEqual(document);
    expect(finished).toEqual(["Org One"]);
  });

  it("a full set-up: the requests in order, the document, the toast, a new client and id each time", async () => {
    engine.overrides = { web: kWebOverride };
    const flow = flowOf();
    await flow.getState().signIn("u@x.io", "p");
    expect(flow.getState()).toMatchObject({ step: "select-org", selectedOrganization: orgOne, organizations: [orgOne], isLoading: false });
    await flow.getState().confirm();

    const engineCalls = engine.requests.map((r) => `${r.method} ${r.path}`);
    expect(account.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
      "POST /auth/sign-in/email",
      "GET /organization-members",
      "POST /system-quellmars",
    ]);
    expect(engineCalls).toEqual(["GET /api/services/overrides", "POST /api/services/overrides", "GET /api/services/overrides"]);
    const [document] = posted();
    expect(Object.keys(document)).toEqual(["web", "tolvd"]);
    const env = document.tolvd.env;
    expect(env).toMatchObject({ SYNC_KEY: "qc-1", SYNC_ORGANIZATION: "o1", SYNC_REMOTE_URI: "https://sync.test.invalid" });
    for (const name of kEncryptedTables) expect(env[name]).toBe(`1::1::${kKey}::${kIv}`);
    expect(notified).toEqual(["success: Sync configuration saved"]);
    expect(deps.engine.getState().serviceOverrides).toEqual(document);

    // Again: a new client and a new instance id.
    flow.getState().selectOrganization(orgOne);
    await flow.getState().confirm();
    const [, again] = posted();
    expect(again.tolvd.env.SYNC_KEY).toBe("qc-2");
    expect(again.tolvd.env.SYNC_INSTANCE_ID).not.toBe(env.SYNC_INSTANCE_ID);
  });

  it("with no overrides stored (404), the document holds tolvd alone", async () => {
    const flow = flowOf();
    await flow.getState().signIn("u@x.io", "p");
    await flow.getState().confirm();
    expect(Object.keys(posted()[0])).toEqual(["tolvd"]);
  });

  it.each<[string, () => void, Partial<SetupFlowDeps>, string, string[]]>([
    [
      "the overrides re-read answered 500",
      () => engine.respond("GET", "/api/services/overrides", { status: 500, json: { error: "db locked" } }),
      {},
      "Server error",
      ["POST /system-quellmars"],
    ],
    ["a build without key settings", () => {}, { encryption: { key: "", iv: "" } }, setupTexts.encryptionNotConfigured, []],
    ["a bad IV", () => {}, { encryption: { key: kKey, iv: "xyz" } }, setupTexts.encryptionNotConfigured, []],
    [
      "a refused client",
      () => account.respond("POST", "/system-quellmars", { status: 403, json: { message: "Not an admin" } }),
      {},
      "Not an admin",
      ["POST /system-quellmars"],
    ],
    ["a failing last step", () => {}, { finish: () => Promise.reject(new Error("Conflict")) }, "Conflict", ["POST /system-quellmars"]],
    ["a last step failing with no error", () => {}, { finish: () => Promise.reject(42) }, setupTexts.configurationFailed, ["POST /system-quellmars"]],
  ])("configuring fails on %s: back to select-org with its message", async (_, arrange, extra, message, accountCalls) => {
    const flow = flowOf(extra);
    await flow.getState().signIn("u@x.io", "p");
    arrange();
    account.requests.length = 0;
    notified.length = 0;
    await flow.getState().confirm();
    expect(flow.getState()).toMatchObject({ step: "select-org", error: message, isLoading: false, selectedOrganization: orgOne, organizations: [orgOne] });
    expect(notified.at(-1)).toBe(`error: ${message}`);
    expect(account.requests.map((r) => `${r.method} ${r.path}`)).toEqual(accountCalls);
    const savedBefore = message === "Conflict" || message === setupTexts.configurationFailed;
    expect(posted()).toHaveLength(savedBefore ? 1 : 0);
  });

  it("sign-in failures: the error and a toast; no organisations: the error alone", async () => {
    const flow = flowOf();
    account.respond("POST", "/auth/sign-in/email", { status: 401, json: { message: "Bad creds" } });
    await flow.getState().signIn("u@x.io", "p");
    expect(flow.getState()).toMatchObject({ step: "login", error: "Bad creds", isLoading: false });
    expect(notified).toEqual(["error: Bad creds"]);

    account.withOrganizations("o1", null);
    await flow.getState().signIn("u@x.io", "p");
    expect(flow.getState()).toMatchObject({ step: "login", error: setupTexts.noOrganizations, isLoading: false });
    expect(notified).toEqual(["error: Bad creds"]);
  });

  it("two organisations: none chosen; back empties the list and keeps the servers; confirm without a choice does nothing", async () => {
    account.withOrganizations(orgOne, orgTwo);
    const flow = flowOf();
    flow.getState().setSyncServer("https://typed.invalid");
    await flow.getState().signIn("u@x.io", "p");
    expect(flow.getState()).toMatchObject({ step: "select-org", selectedOrganization: null });
    await flow.getState().confirm();
    expect(account.requestsTo("POST", "/system-quellmars")).toHaveLength(0);
    flow.getState().back();
    expect(flow.getState()).toMatchObject({
      step: "login",
      organizations: [],
      selectedOrganization: null,
      error: null,
      apiServer: kAccountBase,
      syncServer: "https://typed.invalid",
      token: "t",
    });
  });

  it("the API server drives the sync server, over what was typed", () => {
    const flow = flowOf();
    expect(flow.getState().syncServer).toBe("https://sync.test.invalid");
    flow.getState().setSyncServer("https://mine.invalid");
    flow.getState().setApiServer("https://api.example.invalid:8443/v1");
    expect(flow.getState()).toMatchObject({ apiServer: "https://api.example.invalid:8443/v1", syncServer: "https://sync.example.invalid:8443" });
  });

  it("SignInCanBeCancelled: the flow is free again, with no failure and no toast", async () => {
    account.respond("POST", "/auth/sign-in/email", { stallHead: true });
    const flow = flowOf();
    const pending = flow.getState().signIn("u@x.io", "p");
    expect(flow.getState().isLoading).toBe(true);
    flow.getState().cancelSignIn();
    await pending;
    expect(flow.getState()).toMatchObject({ step: "login", isLoading: false, error: null });
    expect(notified).toEqual([]);
  });

  it("a step that a reset overtook writes nothing, yet its requests and toasts go on", async () => {
    const flow = flowOf();
    const pending = flow.getState().signIn("u@x.io", "p");
    flow.getState().reset(kAccountBase);
    await pending;
    expect(flow.getState()).toMatchObject({ step: "login", user: null, token: null, organizations: [], isLoading: false });
    expect(account.requests).toHaveLength(2);
  });
});
