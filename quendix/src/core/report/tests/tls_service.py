"""What the loopback HTTPS services of the report tests share."""
import http.server
import os
import ssl
import threading


class _Server(http.server.ThreadingHTTPServer):
    """With busy_file set, keeps there the number of connections between
    their accept (the TLS handshake included) and their handler's end: a
    client killed mid-request leaves it above zero until the request is
    recorded or dropped."""

    busy_file = None
    busy = 0
    busy_lock = threading.Lock()

    def _count(self, step):
        if self.busy_file is None:
            return
        with self.busy_lock:
            self.busy += step
            with open(self.busy_file + ".tmp", "w") as f:
                f.write("%d\n" % self.busy)
            os.replace(self.busy_file + ".tmp", self.busy_file)

    def get_request(self):
        self._count(1)
        try:
            return super().get_request()
        except BaseException:
            self._count(-1)
            raise

    def shutdown_request(self, request):
        try:
            super().shutdown_request(request)
        finally:
            self._count(-1)


def serve_tls(handler, cert, key, **state):
    """Serves handler over TLS on a free loopback port with `state` as server
    attributes; prints "PORT <n>" once listening."""
    server = _Server(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    for name, value in state.items():
        setattr(server, name, value)
    server.lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
