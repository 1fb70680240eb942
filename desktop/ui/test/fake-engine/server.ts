// The fake engine as a loopback HTTP server, for what a Playwright route
// cannot do: an answer head that never comes, a head whose body stalls, a
// connection that closes without an answer.
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

import type { FakeEngine } from "./engine";

export interface FakeEngineServer {
  port: number;
  close(): Promise<void>;
}

function headerRecord(request: IncomingMessage): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(request.headers)) {
    if (value !== undefined) out[name] = Array.isArray(value) ? value.join(", ") : value;
  }
  return out;
}

async function readBody(request: IncomingMessage): Promise<string | null> {
  const chunks: Buffer[] = [];
  for await (const chunk of request) chunks.push(chunk as Buffer);
  return chunks.length === 0 ? null : Buffer.concat(chunks).toString("utf8");
}

/** Serves the engine on 127.0.0.1 at the given port (0: one the system chooses). */
export async function serveFakeEngine(engine: Pick<FakeEngine, "handle">, port = 7333): Promise<FakeEngineServer> {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const server = createServer((request: IncomingMessage, response: ServerResponse) => {
    void (async () => {
      const body = await readBody(request);
      const url = `http://${request.headers.host ?? `127.0.0.1:${port}`}${request.url ?? "/"}`;
      const reply = engine.handle({ method: request.method ?? "GET", url, headers: headerRecord(request), body });
      if (reply.delayMs > 0) {
        await new Promise<void>((resolve) => {
          const timer = setTimeout(() => {
            timers.delete(timer);
            resolve();
          }, reply.delayMs);
          timers.add(timer);
        });
      }
      const { status, statusText, headers, body: answerBody } = reply.answer;
      switch (reply.delivery) {
        case "refuse":
          request.socket.destroy();
          return;
        case "stall-head":
          return;
        case "stall-body":
          // A chunked body that has begun and never ends.
          response.writeHead(status, statusText, headers);
          response.write(answerBody.slice(0, Math.max(1, answerBody.length >> 1)));
          return;
        case "answer": {
          const length = Buffer.byteLength(answerBody);
          response.writeHead(status, statusText, length > 0 ? { ...headers, "content-length": String(length) } : headers);
          response.end(answerBody);
        }
      }
    })();
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve());
  });
  return {
    port: (server.address() as AddressInfo).port,
    close: () =>
      new Promise<void>((resolve) => {
        timers.forEach(clearTimeout);
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
