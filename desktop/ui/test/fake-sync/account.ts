// A fake of the remote account service: sign-in, the organisation
// memberships and the creation of quellmar clients, with the CORS answers
// a browser needs for its JSON and Authorization headers. Answers can be
// programmed per path; every request but the preflights is logged.
import type { EngineRequest, LoggedRequest, Reply } from "../fake-engine";
import { answerOf, jsonAnswer, logRequest, ScriptBook, scriptedReply, type ScriptedAnswer } from "./scripted";

/** The account service's address in the test build (.env.test); .invalid never resolves. */
export const kAccountBase = "https://accounts.test.invalid";
export const kAccountUrlPattern = `${kAccountBase}/**`;

export interface FakeOrganization {
  id: string;
  name: string;
  type: string;
  description?: string;
  picUrl?: string;
}

export const orgOne: FakeOrganization = { id: "o1", name: "Org One", type: "medical practice", description: "The first one" };
export const orgTwo: FakeOrganization = { id: "o2", name: "Org Two", type: "clinic" };

export class FakeAccountService {
  email = "u@x.io";
  password = "p";
  user = { id: "u1", email: "u@x.io", name: "U. Ser" };
  token = "t";
  /** The memberships' list answer; `organization` may be an object or a bare id. */
  memberships: { id: string; organization: FakeOrganization | string | null }[] = [{ id: "m1", organization: orgOne }];
  /** The clients created, in order. */
  readonly clients: { id: string; organization: string }[] = [];
  readonly requests: LoggedRequest[] = [];
  private readonly scripts = new ScriptBook();

  /** Shows these organisations, each through a membership of its own. */
  withOrganizations(...organizations: (FakeOrganization | string | null)[]): this {
    this.memberships = organizations.map((organization, i) => ({ id: `m${i + 1}`, organization }));
    return this;
  }

  respond(method: string, path: string, ...answers: ScriptedAnswer[]): this {
    this.scripts.respond(method, path, ...answers);
    return this;
  }

  requestsTo(method: string, path: string): LoggedRequest[] {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  handle(request: EngineRequest): Reply {
    const origin = request.headers["origin"];
    const cors: Record<string, string> = origin ? { "access-control-allow-origin": origin, vary: "origin" } : {};
    if (request.method === "OPTIONS") {
      const preflight = answerOf(204, "", {
        ...cors,
        "access-control-allow-methods": "GET,POST",
        "access-control-allow-headers": "content-type,authorization,accept",
      });
      return { delivery: "answer", delayMs: 0, answer: preflight };
    }
    const { url } = logRequest(this.requests, request);
    const scripted = this.scripts.take(request.method, url.pathname);
    const reply: Reply = scripted ? scriptedReply(scripted) : { delivery: "answer", delayMs: 0, answer: this.route(request, url) };
    reply.answer.headers = { ...reply.answer.headers, ...cors };
    return reply;
  }

  private authorized(request: EngineRequest): boolean {
    return request.headers["authorization"] === `Bearer ${this.token}`;
  }

  private route(request: EngineRequest, url: URL) {
    const unauthorized = jsonAnswer(401, { message: "Unauthorized" });
    const key = `${request.method} ${url.pathname}`;
    switch (key) {
      case "POST /auth/sign-in/email": {
        const body = JSON.parse(request.body ?? "{}") as { email?: string; password?: string };
        if (body.email !== this.email || body.password !== this.password) {
          return jsonAnswer(401, { message: "Invalid email or password" });
        }
        return jsonAnswer(200, { user: this.user, token: this.token });
      }
      case "GET /organization-members":
        if (!this.authorized(request)) return unauthorized;
        if (url.searchParams.get("uid") !== this.user.id) return jsonAnswer(200, { data: [] });
        return jsonAnswer(200, { data: this.memberships, total: this.memberships.length });
      case "POST /system-quellmars": {
        if (!this.authorized(request)) return unauthorized;
        const body = JSON.parse(request.body ?? "{}") as { organization?: string };
        const client = { id: `qc-${this.clients.length + 1}`, organization: body.organization ?? "" };
        this.clients.push(client);
        return jsonAnswer(201, { ...client, createdAt: "2025-01-01T00:00:00Z" });
      }
      default:
        return answerOf(404, "");
    }
  }
}
