#!/usr/bin/env python3
"""Loopback HTTPS edge schedule service for tests.

Usage: edge_schedule_server.py CERT KEY SECRET KEY_HEX IV_HEX LOG_FILE ANSWER_FILE [VERSION]

Checks each GET the way the real service does: the query holds exactly ts,
appid, sign and zqv in that order, appid is "10002" and sign is the MD5 hex
of appid + SECRET + ts. A bad query gets 403. Otherwise the answer is the
text of ANSWER_FILE (read per request); when the request carries
"Zq-Encoding", the text is gzip-compressed, AES-128-CBC encrypted (openssl,
KEY_HEX / IV_HEX) and sent as hex with a "Zq-Encoding" header. Every request
is appended to LOG_FILE as one JSON line. VERSION "HTTP/1.0" answers as
Python's stock server does: HTTP/1.0, each connection closed after its answer
without TLS close_notify. Prints "PORT <n>" once listening.
"""
import gzip
import hashlib
import http.server
import json
import subprocess
import sys
import urllib.parse

from tls_service import serve_tls


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        parsed = urllib.parse.urlsplit(self.path)
        pairs = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        keys = [k for k, _ in pairs]
        values = dict(pairs)
        ok = keys == ["ts", "appid", "sign", "zqv"] and values.get("appid") == "10002"
        if ok:
            want = hashlib.md5(("10002" + server.secret + values["ts"]).encode()).hexdigest()
            ok = values["sign"] == want
        encoded = self.headers.get("Zq-Encoding") is not None
        with server.lock:
            with open(server.log, "a") as f:
                f.write(json.dumps({"path": parsed.path, "query": parsed.query, "ok": ok,
                                    "encoded": encoded}) + "\n")
        if not ok:
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(server.answer, "rb") as f:
            body = f.read()
        self.send_response(200)
        if encoded:
            sealed = subprocess.run(
                ["openssl", "enc", "-aes-128-cbc", "-K", server.key_hex, "-iv", server.iv_hex],
                input=gzip.compress(body), stdout=subprocess.PIPE, check=True).stdout
            body = sealed.hex().encode()
            self.send_header("Zq-Encoding", "open")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    cert, key, secret, key_hex, iv_hex, log, answer = sys.argv[1:8]
    if len(sys.argv) > 8:
        Handler.protocol_version = sys.argv[8]
    serve_tls(Handler, cert, key, secret=secret, key_hex=key_hex, iv_hex=iv_hex, log=log, answer=answer)


if __name__ == "__main__":
    main()
