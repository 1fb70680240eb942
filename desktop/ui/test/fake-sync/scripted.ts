// Programmed answers per method and path, shared by the fakes of the
// account service and of the sync service's status endpoint.
import { STATUS_CODES } from "node:http";

import type { EngineAnswer, EngineRequest, LoggedRequest, Reply, Scripted } from "../fake-engine";

export interface ScriptedAnswer extends Scripted {
  /** The reason phrase; the status's standard one by default. */
  statusText?: string;
}

export function answerOf(status: number, body: string, headers: Record<string, string> = {}, statusText?: string): EngineAnswer {
  return { status, statusText: statusText ?? STATUS_CODES[status] ?? "", headers, body };
}

export const jsonAnswer = (status: number, value: unknown) =>
  answerOf(status, JSON.stringify(value), { "content-type": "application/json" });

export class ScriptBook {
  private readonly scripts = new Map<string, { queue: ScriptedAnswer[]; always?: ScriptedAnswer }>();

  respond(method: string, path: string, ...answers: ScriptedAnswer[]): void {
    this.entry(method, path).queue.push(...answers);
  }

  respondAlways(method: string, path: string, answer: ScriptedAnswer): void {
    this.entry(method, path).always = answer;
  }

  take(method: string, path: string): ScriptedAnswer | undefined {
    const script = this.scripts.get(`${method} ${path}`);
    return script ? (script.queue.shift() ?? script.always) : undefined;
  }

  private entry(method: string, path: string) {
    const key = `${method} ${path}`;
    let script = this.scripts.get(key);
    if (!script) {
      script = { queue: [] };
      this.scripts.set(key, script);
    }
    return script;
  }
}

/** The reply of a programmed answer, in place of the fake's own. */
export function scriptedReply(s: ScriptedAnswer): Reply {
  const status = s.status ?? 200;
  const answer =
    s.json !== undefined
      ? jsonAnswer(status, s.json)
      : answerOf(status, s.text ?? "", s.text !== undefined ? { "content-type": "text/plain" } : {});
  if (s.statusText !== undefined) answer.statusText = s.statusText;
  answer.headers = { ...answer.headers, ...s.headers };
  const delivery = s.refuse ? "refuse" : s.stallHead ? "stall-head" : s.stallBody ? "stall-body" : "answer";
  return { delivery, delayMs: s.delayMs ?? 0, answer };
}

export function logRequest(log: LoggedRequest[], request: EngineRequest): { logged: LoggedRequest; url: URL } {
  const url = new URL(request.url);
  const logged: LoggedRequest = {
    method: request.method,
    url: request.url,
    path: url.pathname,
    query: url.search,
    headers: request.headers,
    body: request.body,
    at: Date.now(),
  };
  log.push(logged);
  return { logged, url };
}
