#!/usr/bin/env python3
"""Download-info service for tests (HTTPS, standard library only).

Usage: download_info_service.py CERT KEY PUBKEY ANSWER_FILE REQUEST_LOG [PORT [DELAY_S]]

Checks what the real service checks: POST to the info path, the JSON content
type, all twelve parameters, and the RSA-SHA256 signature over the canonical
text (verified by piping to `openssl dgst -sha256 -verify`). A request that
passes gets the JSON in ANSWER_FILE; one that fails gets code 40001. Each
request body is appended to REQUEST_LOG with the verdict. With DELAY_S the
service logs "accepted" for each POST and then holds it that long before it
answers (a service that has stopped answering).
"""
import base64
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time

CERT, KEY, PUBKEY, ANSWER, REQLOG = sys.argv[1:6]
PORT = int(sys.argv[6]) if len(sys.argv) > 6 else 0
DELAY_S = float(sys.argv[7]) if len(sys.argv) > 7 else 0.0
PATH = "/sorvic-op/api/pc/dl/v1/url"
PARAMS = ["appId", "channel", "clientVersion", "mt", "mtm", "nonce", "os", "platform",
          "positionId", "sign_type", "sn", "timestamp"]


def verify(req):
    if sorted(k for k in req if k != "sign") != sorted(PARAMS):
        return "wrong parameters"
    if not isinstance(req["timestamp"], int):
        return "timestamp not a number"
    text = "&".join("%s=%s" % (k, str(req[k]) if str(req[k]) != "" else "-")
                    for k in sorted(PARAMS, key=lambda s: s.encode()))
    try:
        sig = base64.b64decode(req.get("sign", ""), validate=True)
    except Exception:
        return "sign not base64"
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "sig"), "wb") as f:
            f.write(sig)
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", PUBKEY, "-signature",
                            os.path.join(d, "sig")], input=text.encode(), capture_output=True)
    return "ok" if r.returncode == 0 else "bad signature"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(n) if 0 < n < (1 << 20) else b""
        if DELAY_S > 0:
            with open(REQLOG, "a") as f:
                f.write(json.dumps({"verdict": "accepted"}) + "\n")
            time.sleep(DELAY_S)
        verdict = "bad path"
        if self.path == PATH:
            verdict = "bad content type"
            if self.headers.get("Content-Type") == "application/json; charset=utf-8":
                try:
                    verdict = verify(json.loads(raw))
                except ValueError:
                    verdict = "bad json"
        with open(REQLOG, "a") as f:
            f.write(json.dumps({"verdict": verdict, "body": raw.decode("utf-8", "replace")}) + "\n")
        if verdict == "ok":
            with open(ANSWER, "rb") as f:
                body = f.read()
        else:
            body = json.dumps({"code": 40001, "message": verdict}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


srv = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("PORT %d" % srv.server_address[1], flush=True)
srv.serve_forever()
