#!/usr/bin/env python3
"""A local HTTP file server for the model download tests.

    file_server.py <root dir> <log file>

Listens on 127.0.0.1 at a free port and prints the port as the first line of
standard output. A request for /<mode>/<any path>/<name> serves the file
<root>/<name> (GET and HEAD, Range "bytes=N-" and "bytes=N-M"). The mode is
one word or several joined by "+" ("slow+nolen"):

  ok     plain file serving
  404    answers 404 (403 answers 403)
  nolen  no Content-Length: the body ends with the connection
  slow   the body in eight pieces, 150 ms apart
  stall  half of the body, then nothing until the client goes away
  close  full length announced, half of the body sent, connection closed

A request line with an absolute address (a proxy request) is served the same
way. Every request appends "<method> <mode> <name> range=<Range or -> proxy=<0|1>"
to the log; a stalled client that goes away appends "gone <mode> <name>".
"""
import http.server
import os
import select
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
LOG = sys.argv[2]
_log_lock = threading.Lock()


def log(line):
    with _log_lock:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self.serve(body=False)

    def do_GET(self):
        self.serve(body=True)

    def serve(self, body):
        proxied = "://" in self.path
        path = urllib.parse.urlsplit(self.path).path if proxied else self.path
        parts = [p for p in path.split("/") if p]
        mode = parts[0] if parts else ""
        flags = set(mode.split("+"))
        name = parts[-1] if len(parts) > 1 else ""
        rng = self.headers.get("Range")
        log(f"{self.command} {mode} {name} range={rng or '-'} proxy={int(proxied)}")

        if mode in ("404", "403"):
            return self.answer(int(mode))
        file = os.path.join(ROOT, name)
        if not name or not os.path.isfile(file):
            return self.answer(404)
        with open(file, "rb") as f:
            data = f.read()

        start, end = 0, len(data)
        status = 200
        if rng and rng.startswith("bytes=") and "nolen" not in flags:
            a, _, b = rng[len("bytes="):].partition("-")
            start = int(a)
            end = int(b) + 1 if b else len(data)
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{len(data)}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        chunk = data[start:end]

        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        if "nolen" in flags:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(chunk)))
        self.end_headers()
        if not body:
            return

        if "slow" in flags:
            step = max(1, len(chunk) // 8)
            for i in range(0, len(chunk), step):
                self.wfile.write(chunk[i:i + step])
                self.wfile.flush()
                time.sleep(0.15)
        elif flags & {"stall", "close"}:
            self.wfile.write(chunk[: len(chunk) // 2])
            self.wfile.flush()
            self.close_connection = True
            if "stall" in flags:
                self.wait_gone(mode, name)
        else:
            self.wfile.write(chunk)

    def answer(self, code):
        text = f"{code}\n".encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text)

    def wait_gone(self, mode, name):
        # Readable with nothing to read means the client closed its end.
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.connection], [], [], 0.1)
            if r:
                try:
                    if not self.connection.recv(1024):
                        break
                except OSError:
                    break
        log(f"gone {mode} {name}")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def orphan_watch(parent):
    # A test that dies without stopping us must not leave us holding its
    # output pipe (the test runner would wait for it forever).
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=orphan_watch, args=(os.getppid(),), daemon=True).start()
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
