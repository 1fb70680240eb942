#!/usr/bin/python3
# A service of the benchmarks' real-engine fleet: answers HTTP on the port in
# PORT (/health 200, or 503 during the last DOWN seconds of every PERIOD when
# both are set, so its health moves as a flaky service's does), prints one
# line a log pattern can find, and marks itself ready in READY_FILE, which an
# exec check tests. Python's standard library only: a hundred of them stay
# small beside the browser under test.
import os
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

port = int(os.environ["PORT"])
period = int(os.environ.get("PERIOD", "0"))
down = int(os.environ.get("DOWN", "0"))
started = time.monotonic()


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        failing = period > 0 and (time.monotonic() - started) % period >= period - down
        status = 503 if self.path == "/health" and failing else 200
        self.send_response(status)
        self.send_header("content-type", "text/plain")
        self.end_headers()
        self.wfile.write(b"ok\n" if status == 200 else b"down\n")

    def log_message(self, format, *args):
        pass


server = HTTPServer(("127.0.0.1", port), Handler)
ready = os.environ.get("READY_FILE")
if ready:
    with open(ready, "w") as mark:
        mark.write("ready\n")
print(f"fleet service listening on {port}", flush=True)
server.serve_forever()
