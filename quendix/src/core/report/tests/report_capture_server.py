#!/usr/bin/env python3
"""Loopback HTTPS receiver for report uploads, for tests.

Usage: report_capture_server.py CERT KEY CAPTURE_FILE PLAN [VERSION [ANSWER_FILE]]

Every POST is appended to CAPTURE_FILE as one JSON line: monotonic time,
path, headers and the name of a file holding the raw body. PLAN is a comma-separated list of
answers used in order (the last one repeats): a status code, or "hang" to
accept the request and never answer. VERSION "HTTP/1.0" answers as Python's
stock server does: HTTP/1.0, each connection closed after its answer without
TLS close_notify. ANSWER_FILE holds the body of every answer (else "ok\n\n").
CAPTURE_FILE.busy holds the number of connections accepted and not yet done
with (see tls_service).
Prints "PORT <n>" once listening.
"""
import http.server
import json
import sys
import time

from tls_service import serve_tls


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length < 0 or length > 64 << 20:
            self.send_error(413)
            return
        body = self.rfile.read(length)
        if len(body) != length:
            return  # cut off by a closed connection: no upload
        server = self.server
        with server.lock:
            body_file = "%s.%d.bin" % (server.capture, server.count)
            with open(body_file, "wb") as f:
                f.write(body)
            entry = {
                "t": time.monotonic(),
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "file": body_file,
            }
            with open(server.capture, "a") as f:
                f.write(json.dumps(entry) + "\n")
            index = min(server.count, len(server.plan) - 1)
            answer = server.plan[index]
            server.count += 1
        if answer == "hang":
            time.sleep(30)
            return
        reply = server.reply
        self.send_response(int(answer))
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


def main():
    cert, key, capture, plan = sys.argv[1:5]
    if len(sys.argv) > 5:
        Handler.protocol_version = sys.argv[5]
    reply = b"ok\n\n"
    if len(sys.argv) > 6:
        with open(sys.argv[6], "rb") as f:
            reply = f.read()
    serve_tls(Handler, cert, key, capture=capture, busy_file=capture + ".busy", plan=plan.split(","), count=0, reply=reply)


if __name__ == "__main__":
    main()
