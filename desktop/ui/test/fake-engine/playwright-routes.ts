// The fake engine as Playwright routes for the engine's address. A route
// always sends a whole body, so stalls need the server form.
import type { BrowserContext, Page } from "playwright-core";

import { kEngineUrl } from "../../src/api/client";
import type { FakeEngine } from "./engine";

export const kEngineUrlPattern = `${kEngineUrl}/**`;

/** Any fake with the engine's request handling can stand behind the routes, at its own address. */
export type RequestHandler = Pick<FakeEngine, "handle">;

export async function routeFakeEngine(
  target: Page | BrowserContext,
  engine: RequestHandler,
  pattern: string = kEngineUrlPattern,
): Promise<void> {
  await target.route(pattern, async (route) => {
    const request = route.request();
    const headers = await request.allHeaders();
    const reply = engine.handle({ method: request.method(), url: request.url(), headers, body: request.postData() });
    if (reply.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, reply.delayMs));
    if (reply.delivery === "refuse") return route.abort("connectionrefused");
    if (reply.delivery !== "answer") {
      await route.abort("failed");
      throw new Error(`${reply.delivery} needs the fake engine's server form`);
    }
    const { status, headers: answerHeaders, body } = reply.answer;
    return route.fulfill({ status, headers: answerHeaders, body });
  });
}
