// The binary service of the real-engine flow: one line on standard output,
// and 200 on /health at the port in PORT.
import { createServer } from "node:http";

const port = Number(process.env.PORT);
createServer((request, response) => {
  response.writeHead(request.url === "/health" ? 200 : 404, { "content-type": "text/plain" });
  response.end("ok\n");
}).listen(port, () => console.log(`fixture service listening on ${port}`));
