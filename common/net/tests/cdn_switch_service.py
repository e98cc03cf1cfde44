#!/usr/bin/env python3
"""CDN-switch configuration and CDN-report service for tests (HTTPS,
standard library only).

Usage: cdn_switch_service.py CERT KEY ANSWER_FILE REQUEST_LOG ADDRESS PORT

GET on a ".../cdnswitch/..." path is a configuration request: it must carry
exactly the query keys appChannel and appVersion (each once). POST on a
".../report/cdnswitch/..." path is a report: it must have the JSON content
type and a body that is compact JSON with sorted keys ending in a line feed,
holding only the report's keys. A request that fails its check is answered
400. Each request is appended to REQUEST_LOG as one JSON line (time in ms,
host, method, path, decoded query, body, verdict).

ANSWER_FILE (re-read per request) is a JSON object:
  {"config": {"status": 200, "body": "..."}, "report": {"status": ..., "body": ...},
   "config_delay_ms": 0}
"""
import http.server
import json
import ssl
import sys
import time
import urllib.parse

CERT, KEY, ANSWER, REQLOG, ADDRESS = sys.argv[1:6]
PORT = int(sys.argv[6])
REPORT_KEYS = {"appChannel", "appVersion", "cdnType", "deviceNo", "downSpeed", "downStatus",
               "errorCode", "fileSize", "fileurl", "pctype"}
REQUIRED_REPORT_KEYS = REPORT_KEYS - {"downSpeed", "fileSize"}


def answer(kind):
    try:
        with open(ANSWER) as f:
            a = json.load(f)
    except (OSError, ValueError):
        a = {}
    return a, a.get(kind, {"status": 200, "body": '{"code":10000}'})


def check_report(headers, raw):
    if headers.get("Content-Type") != "application/json; charset=utf-8":
        return "bad content type"
    try:
        text = raw.decode("utf-8")
        body = json.loads(text)
    except ValueError:
        return "not json"
    if not isinstance(body, dict):
        return "not an object"
    if set(body) - REPORT_KEYS or REQUIRED_REPORT_KEYS - set(body):
        return "wrong keys"
    compact = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True) + "\n"
    if text != compact:
        return "not the compact sorted form"
    return "ok"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, method, query, body, verdict):
        entry = {"t_ms": int(time.time() * 1000), "host": self.headers.get("Host", ""),
                 "method": method, "path": urllib.parse.urlsplit(self.path).path,
                 "query": query, "body": body, "verdict": verdict}
        with open(REQLOG, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        verdict = "ok"
        if "/cdnswitch/" not in parts.path or "/report/" in parts.path:
            verdict = "bad path"
        elif sorted(query) != ["appChannel", "appVersion"] or any(len(v) != 1 for v in query.values()):
            verdict = "bad query"
        self.record("GET", {k: v[0] for k, v in query.items()}, "", verdict)
        a, cfg = answer("config")
        time.sleep(a.get("config_delay_ms", 0) / 1000.0)
        if verdict != "ok":
            self.reply(400, "{}")
        else:
            self.reply(cfg["status"], cfg["body"])

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(n) if 0 < n < (1 << 20) else b""
        verdict = "bad path" if "/report/cdnswitch/" not in self.path else check_report(self.headers, raw)
        self.record("POST", {}, raw.decode("utf-8", "replace"), verdict)
        _, rep = answer("report")
        if verdict != "ok":
            self.reply(400, "{}")
        else:
            self.reply(rep["status"], rep["body"])


server = http.server.ThreadingHTTPServer((ADDRESS, PORT), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
