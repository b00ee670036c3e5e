#!/usr/bin/env python3
"""A fake OpenAI-compatible chat service for the polish tests.

Usage: fake_llm.py DIR [--tls CERT KEY]

Listens on 127.0.0.1 on a free port and writes that port to DIR/port once it
accepts connections. Every request is appended to DIR/requests.jsonl (method,
path as sent - an absolute URL when it came as a proxy request -, headers in
order, body) before it is answered, so a test that got its answer can read
it. How to answer is read from DIR/reply.json at each request (missing: a
plain success):

  status      HTTP status (200)
  content     the chat answer's choices[0].message.content ("")
  models      the model ids of a /models answer ([])
  body        a raw body instead of the JSON above; "{auth}" in it becomes
              the request's Authorization header (a server that echoes keys)
  delay_ms    wait this long before answering
  hold_until  a file's path: answer once it exists (at most 60 s later)
  silent      read the request and never answer
  stall_body  send the status line, the headers and half the body, then
              nothing more

Ends itself when its parent process is gone, so a crashed test leaves no
server behind.
"""

import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
LOCK = threading.Lock()
FOREVER = 3600


def reply_spec():
    try:
        with open(os.path.join(DIR, "reply.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with LOCK:
            with open(os.path.join(DIR, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")

        spec = reply_spec()
        if spec.get("silent"):
            time.sleep(FOREVER)
            return
        time.sleep(spec.get("delay_ms", 0) / 1000)
        if "hold_until" in spec:
            deadline = time.monotonic() + 60
            while not os.path.exists(spec["hold_until"]) and time.monotonic() < deadline:
                time.sleep(0.02)

        if "body" in spec:
            out = spec["body"].replace("{auth}", self.headers.get("Authorization", ""))
        elif self.path.split("?")[0].endswith("/models"):
            out = json.dumps({"object": "list", "data": [{"id": m, "object": "model"} for m in spec.get("models", [])]})
        else:
            message = {"role": "assistant", "content": spec.get("content", "")}
            out = json.dumps({"id": "fake", "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]},
                             ensure_ascii=False)
        data = out.encode("utf-8")

        self.send_response(spec.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if spec.get("stall_body"):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            time.sleep(FOREVER)
            return
        self.wfile.write(data)


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    tmp = os.path.join(DIR, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(DIR, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
