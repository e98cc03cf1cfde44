#!/usr/bin/env python3
"""Players that read nothing, for load_bench.sh's "stalled" load.

usage: stall_client.py <list file> <order> <players per file> <pace ms>
Each line of the list is "<proxy url> ..." (one file each). order is "rr"
(player 1 of every file, then player 2 of every file, ...) or "fbf" (every
player of file 1, then of file 2, ...). Each player connects, sends its GET
and never reads; one connection is opened every <pace ms>. Prints
"ready <opened> <failed>" once all are open, then holds them until stdin
closes or gives a line.
"""
import socket
import sys
import time
import urllib.parse


def open_player(url):
    u = urllib.parse.urlsplit(url)
    target = u.path + ("?" + u.query if u.query else "")
    s = socket.create_connection((u.hostname, u.port), timeout=10)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: {u.netloc}\r\n\r\n".encode())
    return s


def main(list_path, order, per_file, pace_ms):
    urls = [line.split()[0] for line in open(list_path) if line.strip()]
    if order == "rr":
        plan = [url for _ in range(per_file) for url in urls]
    elif order == "fbf":
        plan = [url for url in urls for _ in range(per_file)]
    else:
        raise SystemExit(f"unknown order {order}")
    players, failed = [], 0
    for url in plan:
        try:
            players.append(open_player(url))
        except OSError as e:
            failed += 1
            if failed <= 5:
                print(f"{url}: {e!r}", file=sys.stderr)
        time.sleep(pace_ms / 1000.0)
    print(f"ready {len(players)} {failed}", flush=True)
    sys.stdin.readline()
    for s in players:
        s.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
