#!/usr/bin/env python3
"""Plain-HTTP origin that misbehaves on purpose.

Modes (first argument):
  stall_known    GET: headers with Content-Length, 1000 bytes, then silence
  stall_unknown  GET: headers without a length, then silence
  trickle        GET: no length, one byte every 0.5 s for TRICKLE_S, then close
  ignore_range   GET: always 200 with the whole body, whatever Range says
HEAD answers the length of the body (BODY_SIZE bytes of a fixed pattern).
"""
import socket
import sys
import threading
import time

MODE = sys.argv[1]
BODY_SIZE = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
TRICKLE_S = 13
BODY = bytes((i * 7) & 0xFF for i in range(BODY_SIZE))


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.decode("latin-1")


def serve(conn):
    try:
        while True:
            head = read_head(conn)
            if head is None:
                return
            method = head.split(" ", 1)[0]
            if method == "HEAD":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BODY_SIZE)
                continue
            if MODE == "stall_known":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BODY_SIZE + BODY[:1000])
                time.sleep(120)
            elif MODE == "stall_unknown":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                time.sleep(120)
            elif MODE == "trickle":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                end = time.time() + TRICKLE_S
                while time.time() < end:
                    conn.sendall(b"x")
                    time.sleep(0.5)
                return
            elif MODE == "ignore_range":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BODY_SIZE + BODY)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
