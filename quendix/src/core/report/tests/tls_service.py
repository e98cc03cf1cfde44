"""What the loopback HTTPS services of the report tests share."""
import http.server
import ssl
import threading


def serve_tls(handler, cert, key, **state):
    """Serves handler over TLS on a free loopback port with `state` as server
    attributes; prints "PORT <n>" once listening."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    for name, value in state.items():
        setattr(server, name, value)
    server.lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
