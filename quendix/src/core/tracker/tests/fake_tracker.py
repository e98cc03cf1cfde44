#!/usr/bin/env python3
"""Fake tracker service for tests (fcp tracker and seeds tracker).

Serves HTTP on 127.0.0.1. Each POST to a tracker path is checked the way a
server would: the headers must match the body transforms (Content-Type
application/octet-stream = AES-128-CBC with the local-files key pair,
Content-Compress gzip = gzip inside), the body must decrypt, inflate and
parse as one JSON object, and for the fcp path the request keys, their
order, "oid" 43, "murl" (only for modes 2/4 with ppc != 0) and the "si"
client info are checked; for the seeds path "surl" (a non-empty string),
"ofs" (a byte offset) and "rt" 4. Every request is recorded with its findings.

CLI:
  fake_tracker.py [--port N] [--key K --iv IV]
  Prints "PORT <n>" on stdout once listening, then serves until killed.

Control (plain JSON over HTTP, same port):
  POST /control/replies  a JSON list of replies queued in order; each reply:
      {"status": 200, "json": {...} | "raw": "text", "encrypt": true,
       "gzip": true, "headers": {"X-Zq-Cip": "1.2.3.4"},
       "content_type": "...", "hang": false}
    "hang": true accepts the request and never answers; "delay": seconds
    answers that much later. "match": "text" answers only a request whose
    "surl" holds the text; "keep": true leaves the reply queued for later
    requests. When no queued reply fits, the reply is {"resultCode": 1}.
  GET  /control/requests  the recorded requests: [{"path", "headers",
      "json", "errors": [...], "time"}] (errors empty when every check passed;
      time: arrival, monotonic seconds).
  POST /control/reset     clears queue and records.
"""
import argparse
import gzip
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DEFAULT_KEY = "q7Vd2LpX9mKc4RtZ"
DEFAULT_IV = "H3nW8sYb1JfQ6uEa"
FCP_PATH = "/psdk/getseeds_v3"
SEEDS_PATH = "/api/sdk/get_seeds"
FCP_KEYS = ["sid", "nat", "nat6", "ver", "oid", "surl", "fs", "ppc", "mode", "pcnt", "tid", "br"]
SI_KEYS = ["v", "ct", "sid", "nat", "nat6", "nwt", "st", "pm", "devs", "sv", "pa"]
MAX_BODY = 1 << 20


class State:
    def __init__(self, key, iv):
        self.key, self.iv = key.encode(), iv.encode()
        self.lock = threading.Lock()
        self.replies = []
        self.requests = []

    def take_reply(self, req):
        """The first queued reply whose "match" (if any) is part of the
        request's "surl"; one with "keep" stays queued. Caller holds lock."""
        surl = req.get("surl", "") if isinstance(req, dict) else ""
        for i, r in enumerate(self.replies):
            if "match" in r and (not isinstance(surl, str) or r["match"] not in surl):
                continue
            return r if r.get("keep") else self.replies.pop(i)
        return {"json": {"resultCode": 1}}

    def decrypt(self, data):
        d = Cipher(algorithms.AES(self.key), modes.CBC(self.iv)).decryptor()
        raw = d.update(data) + d.finalize()
        u = padding.PKCS7(128).unpadder()
        return u.update(raw) + u.finalize()

    def encrypt(self, data):
        p = padding.PKCS7(128).padder()
        padded = p.update(data) + p.finalize()
        e = Cipher(algorithms.AES(self.key), modes.CBC(self.iv)).encryptor()
        return e.update(padded) + e.finalize()


def check_seeds(req, errors):
    """What the seeds service needs of an edge-node source's query."""
    if not isinstance(req.get("surl"), str) or not req.get("surl"):
        errors.append("surl %r" % req.get("surl"))
    ofs = req.get("ofs")
    if not isinstance(ofs, int) or isinstance(ofs, bool) or ofs < 0:
        errors.append("ofs %r" % ofs)
    if req.get("rt") != 4:
        errors.append("rt %r" % req.get("rt"))


def check_fcp(req, errors):
    keys = list(req.keys())
    want = list(FCP_KEYS)
    if req.get("mode") in (2, 4) and req.get("ppc", 0) != 0:
        want.append("murl")
    want.append("si")
    if "ps" in req:
        want.append("ps")
        if not isinstance(req["ps"], list) or not req["ps"]:
            errors.append("ps not a non-empty list")
        else:
            for e in req["ps"]:
                if list(e.keys()) != ["h", "t", "s", "sp"]:
                    errors.append("ps entry keys %s" % list(e.keys()))
    if keys != want:
        errors.append("keys %s, want %s" % (keys, want))
    if req.get("oid") != 43:
        errors.append("oid %r" % req.get("oid"))
    si = req.get("si")
    if not isinstance(si, dict):
        errors.append("si missing")
        return
    sk = list(si.keys())
    tail = sk[len(SI_KEYS):]
    if sk[:len(SI_KEYS)] != SI_KEYS or tail not in (["tt"], ["ua", "tt"]):
        errors.append("si keys %s" % sk)
    if not isinstance(si.get("st"), str) or not si.get("st", "x").isdigit():
        errors.append("si st %r" % si.get("st"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send_json(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        st = self.server.state
        if self.path == "/control/requests":
            with st.lock:
                return self.send_json(200, st.requests)
        self.send_json(404, {})

    def read_body(self):
        n = int(self.headers.get("Content-Length", "0"))
        if n < 0 or n > MAX_BODY:
            raise ValueError("body length %d" % n)
        return self.rfile.read(n)

    def do_POST(self):
        st = self.server.state
        body = self.read_body()
        if self.path == "/control/replies":
            with st.lock:
                st.replies.extend(json.loads(body))
            return self.send_json(200, {})
        if self.path == "/control/reset":
            with st.lock:
                st.replies, st.requests = [], []
            return self.send_json(200, {})
        errors, req = [], None
        ctype = self.headers.get("Content-Type", "")
        comp = self.headers.get("Content-Compress")
        try:
            data = body
            if ctype == "application/octet-stream":
                data = st.decrypt(data)
            elif ctype != "application/json":
                errors.append("content-type %r" % ctype)
            if comp == "gzip":
                data = gzip.decompress(data)
            elif comp is not None:
                errors.append("content-compress %r" % comp)
            req = json.loads(data)
            if not isinstance(req, dict):
                errors.append("not an object")
        except Exception as e:  # what a server would refuse
            errors.append("decode: %s" % e)
        if req is not None and self.path == FCP_PATH:
            check_fcp(req, errors)
        elif isinstance(req, dict) and self.path == SEEDS_PATH:
            check_seeds(req, errors)
        elif self.path not in (FCP_PATH, SEEDS_PATH):
            errors.append("path %s" % self.path)
        with st.lock:
            st.requests.append({"path": self.path, "headers": dict(self.headers.items()),
                                "json": req, "errors": errors, "time": time.monotonic()})
            reply = st.take_reply(req)
        if reply.get("hang"):
            time.sleep(30)
            return
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        out = reply["raw"].encode() if "raw" in reply else json.dumps(reply.get("json", {})).encode()
        headers = dict(reply.get("headers", {}))
        if reply.get("gzip"):
            out = gzip.compress(out)
            headers["Content-Compress"] = "gzip"
        if reply.get("encrypt"):
            out = st.encrypt(out)
            headers.setdefault("Content-Type", "application/octet-stream")
        headers.setdefault("Content-Type", reply.get("content_type", "application/json"))
        self.send_response(reply.get("status", 200))
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", default=DEFAULT_KEY)
    ap.add_argument("--iv", default=DEFAULT_IV)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.key, args.iv)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
