// The remote account service of the sync set-up: sign-in, the account's
// organisations and the creation of a quellmar client. Called straight from
// the page; every failure is an Error whose message the set-up shows.
// Nothing here logs: the password and the token stay in memory.

export interface AccountUser {
  id: string;
  email: string;
  name: string;
}

export interface SignInResult {
  user: AccountUser;
  token: string;
}

export interface Organization {
  id: string;
  name: string;
  /** A word, shown under the name. */
  type: string;
  description?: string;
  /** The address of a picture. */
  picUrl?: string;
}

/** A created client: `id` and `organization` are read, the rest is kept as sent. */
export interface QuellmarClient {
  id: string;
  organization: string;
  [key: string]: unknown;
}

export const accountTexts = {
  insecureServer: "API server must use HTTPS",
  authenticationFailed: "Authentication failed",
  invalidAuthentication: "Invalid authentication response",
  tokenNotReceived: "Authentication token not received",
  organizationsFailed: (statusText: string) => `Failed to fetch organizations: ${statusText}`,
  clientCreationFailed: "Failed to create quellmar client",
  invalidClient: "Invalid quellmar client response",
  unreachable: (host: string) =>
    `Cannot reach the account service at ${host}. Check the API server under Advanced and this computer's connection.`,
  noAnswer: (host: string, seconds: number) =>
    `The account service at ${host} did not answer within ${seconds} seconds. Check the API server under Advanced, or try again later.`,
  cancelled: "Cancelled",
} as const;

/** How long one request to the account service may take before the set-up gives up on it. */
export const kAccountRequestLimitMs = 15_000;

/** The failure of a request that the user cancelled: the set-up says nothing about it. */
export class AccountRequestCancelled extends Error {
  constructor() {
    super(accountTexts.cancelled);
    this.name = "AccountRequestCancelled";
  }
}

export const accountPaths = {
  signIn: "/auth/sign-in/email",
  organizationMembers: "/organization-members",
  quellmars: "/system-quellmars",
} as const;

const kJson = "application/json";

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null;
const nonEmptyText = (value: unknown): value is string => typeof value === "string" && value !== "";

function isLoopbackHost(hostname: string): boolean {
  return hostname === "localhost" || hostname === "[::1]" || /^127(\.\d{1,3}){3}$/.test(hostname);
}

// The password and the token go to the account service in clear only over
// TLS; plain http is let through for a service on this machine. A base that
// is no absolute URL would be fetched relative to the page: refused too.
function secureBase(apiServer: string): string {
  let url: URL;
  try {
    url = new URL(apiServer);
  } catch {
    throw new Error(accountTexts.insecureServer);
  }
  const secure = url.protocol === "https:" || (url.protocol === "http:" && isLoopbackHost(url.hostname));
  if (!secure) throw new Error(accountTexts.insecureServer);
  // The path is appended to the base as given: a trailing "/" doubles the slash.
  return apiServer;
}

function hostOf(base: string): string {
  try {
    return new URL(base).host;
  } catch {
    return base;
  }
}

// Every request has a time limit and may be cancelled, and a request that
// gets no answer fails with words the user can act on, not the browser's.
async function send(base: string, path: string, init: RequestInit, cancel?: AbortSignal): Promise<Response> {
  if (cancel?.aborted) throw new AccountRequestCancelled();
  const controller = new AbortController();
  let timedOut = false;
  // setTimeout, not AbortSignal.timeout: fake timers and the page clock drive only the former.
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, kAccountRequestLimitMs);
  const onCancel = () => controller.abort();
  cancel?.addEventListener("abort", onCancel);
  try {
    return await fetch(`${base}${path}`, { ...init, signal: controller.signal });
  } catch (error) {
    if (cancel?.aborted) throw new AccountRequestCancelled();
    if (timedOut) throw new Error(accountTexts.noAnswer(hostOf(base), kAccountRequestLimitMs / 1000));
    if (error instanceof TypeError) throw new Error(accountTexts.unreachable(hostOf(base)));
    throw error;
  } finally {
    clearTimeout(timer);
    cancel?.removeEventListener("abort", onCancel);
  }
}

/** The message of a refused request: the body's `message`, else its `error`, else the fallback; a body that is no JSON gives the status text. */
export async function failureMessage(response: Response, fallback: string): Promise<string> {
  const text = await response.text();
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  if (isObject(body)) {
    if (nonEmptyText(body.message)) return body.message;
    if (nonEmptyText(body.error)) return body.error;
    return fallback;
  }
  return response.statusText || fallback;
}

export async function signIn(apiServer: string, email: string, password: string, cancel?: AbortSignal): Promise<SignInResult> {
  const base = secureBase(apiServer);
  const init = { method: "POST", headers: { "Content-Type": kJson, Accept: kJson }, body: JSON.stringify({ email, password }) };
  const response = await send(base, accountPaths.signIn, init, cancel);
  if (!response.ok) throw new Error(await failureMessage(response, accountTexts.authenticationFailed));
  const body: unknown = await response.json();
  const user = isObject(body) ? body.user : undefined;
  if (!isObject(user) || !nonEmptyText(user.id)) throw new Error(accountTexts.invalidAuthentication);
  const token = isObject(body) ? body.token : undefined;
  if (!nonEmptyText(token)) throw new Error(accountTexts.tokenNotReceived);
  return { user: { id: user.id, email: user.email as string, name: user.name as string }, token };
}

/** The organisations of the user's memberships, in their order; memberships that hold only an id are dropped. */
export async function fetchOrganizations(apiServer: string, userId: string, token: string, cancel?: AbortSignal): Promise<Organization[]> {
  const base = secureBase(apiServer);
  // "$expand" is written as it is; only the id is encoded.
  const query = `?uid=${encodeURIComponent(userId)}&$expand=organization`;
  const init = { method: "GET", headers: { "Content-Type": kJson, Authorization: `Bearer ${token}` } };
  const response = await send(base, `${accountPaths.organizationMembers}${query}`, init, cancel);
  if (!response.ok) {
    await response.text();
    throw new Error(accountTexts.organizationsFailed(response.statusText));
  }
  const body: unknown = await response.json();
  const memberships = isObject(body) && Array.isArray(body.data) ? (body.data as unknown[]) : [];
  return memberships.flatMap((membership) => {
    const organization = isObject(membership) ? membership.organization : undefined;
    return isObject(organization) && !Array.isArray(organization) ? [organization as unknown as Organization] : [];
  });
}

export async function createQuellmarClient(
  apiServer: string,
  organizationId: string,
  token: string,
  cancel?: AbortSignal,
): Promise<QuellmarClient> {
  const base = secureBase(apiServer);
  const init = {
    method: "POST",
    headers: { "Content-Type": kJson, Authorization: `Bearer ${token}` },
    body: JSON.stringify({ organization: organizationId }),
  };
  const response = await send(base, accountPaths.quellmars, init, cancel);
  if (!response.ok) throw new Error(await failureMessage(response, accountTexts.clientCreationFailed));
  const body: unknown = await response.json();
  if (!isObject(body) || !nonEmptyText(body.id) || !nonEmptyText(body.organization)) {
    throw new Error(accountTexts.invalidClient);
  }
  return body as QuellmarClient;
}

/** The three operations, as the set-up flow takes them. */
export const accountClient = { signIn, fetchOrganizations, createQuellmarClient };
export type AccountClient = typeof accountClient;
