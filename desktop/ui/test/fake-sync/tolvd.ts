// A fake of the sync service's status endpoint on its local port: the
// status answer it holds, or programmed ones (failures, held heads), with
// the CORS header the page needs to read it.
import type { TolvdStatus } from "../../src/api/tolvdStatusClient";
import type { EngineRequest, LoggedRequest, Reply } from "../fake-engine";
import { answerOf, jsonAnswer, logRequest, ScriptBook, scriptedReply, type ScriptedAnswer } from "./scripted";

export const kTolvdPort = 9000;
export const kTolvdUrlPattern = `http://localhost:${kTolvdPort}/**`;
export const kTolvdStatusUrl = `http://localhost:${kTolvdPort}/status`;

/** A healthy, synced answer; parts can be replaced. */
export function tolvdStatusOf(extra: Partial<TolvdStatus> = {}): TolvdStatus {
  return {
    connection: { state: "connected", lastError: null, uptime: 61_000, reconnectAttempts: 0 },
    downstream: { status: "synced", mode: "live", pendingLogs: 0, lastSyncTime: null },
    upstream: { status: "synced", queueSize: 0, lastPushTime: null },
    workers: { pull: { status: "idle" }, push: { status: "idle" } },
    ...extra,
  };
}

export class FakeTolvd {
  status: TolvdStatus = tolvdStatusOf();
  readonly requests: LoggedRequest[] = [];
  private readonly scripts = new ScriptBook();

  /** The answers, in turn, to the next status requests; then the held status. */
  respond(...answers: ScriptedAnswer[]): this {
    this.scripts.respond("GET", "/status", ...answers);
    return this;
  }

  handle(request: EngineRequest): Reply {
    const { url } = logRequest(this.requests, request);
    const origin = request.headers["origin"];
    const cors: Record<string, string> = origin ? { "access-control-allow-origin": origin } : {};
    const scripted = this.scripts.take(request.method, url.pathname);
    let reply: Reply;
    if (scripted) reply = scriptedReply(scripted);
    else if (request.method === "GET" && url.pathname === "/status") reply = { delivery: "answer", delayMs: 0, answer: jsonAnswer(200, this.status) };
    else reply = { delivery: "answer", delayMs: 0, answer: answerOf(404, "") };
    reply.answer.headers = { ...reply.answer.headers, ...cors };
    if (reply.delivery !== "refuse" && reply.delivery !== "stall-head") this.requests.at(-1)!.status = reply.answer.status;
    return reply;
  }
}
