#!/usr/bin/env python3
"""Quendix's online configuration service for tests (HTTPS).

Usage: quendix_config_service.py CERT KEY DOCUMENT_FILE REQUEST_LOG ADDRESS PORT

Every GET on the configuration path answers the document in DOCUMENT_FILE
(re-read per request) the way the library asks for it: AES-128-CBC with the
library's local-files key pair, "application/octet-stream". Each request is
appended to REQUEST_LOG as one JSON line (time in ms, host, path, query and
the identity headers the library sends). Prints "PORT <n>" once listening.
"""
import http.server
import json
import ssl
import sys
import time
import urllib.parse

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CERT, KEY, DOCUMENT, REQLOG, ADDRESS = sys.argv[1:6]
PORT = int(sys.argv[6])
AES_KEY = b"q7Vd2LpX9mKc4RtZ"
AES_IV = b"H3nW8sYb1JfQ6uEa"
CONFIG_PATH = "/psdk_param"


def encrypt(data):
    p = padding.PKCS7(128).padder()
    padded = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(AES_KEY), modes.CBC(AES_IV)).encryptor()
    return e.update(padded) + e.finalize()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        entry = {"t_ms": int(time.time() * 1000), "host": self.headers.get("Host", ""),
                 "path": url.path, "query": dict(urllib.parse.parse_qsl(url.query)),
                 "headers": {k: self.headers.get(k) for k in ("Content-Type", "Scid", "Scg")}}
        with open(REQLOG, "a") as f:
            f.write(json.dumps(entry) + "\n")
        if url.path != CONFIG_PATH:
            status, body, ctype = 404, b"{}", "application/json"
        else:
            with open(DOCUMENT, "rb") as f:
                status, body, ctype = 200, encrypt(f.read()), "application/octet-stream"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer((ADDRESS, PORT), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
