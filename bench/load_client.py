#!/usr/bin/env python3
"""Concurrent downloads through the local proxy for load_bench.sh.

usage: load_client.py <list file>
Each line of the list is "<proxy url> <sha256 of the file> <size>". Every URL
is fetched at once on its own connection; a download counts as exact when the
answer is 200 with the file's size and hash. Prints one summary line:
  "exact <n> s302 <n> other <n> errors <n> seconds <s>"
and, on stderr, the first few failures.
"""
import asyncio
import hashlib
import sys
import time
import urllib.parse


async def fetch(url, want_hash, want_size):
    u = urllib.parse.urlsplit(url)
    target = u.path + ("?" + u.query if u.query else "")
    reader, writer = await asyncio.open_connection(u.hostname, u.port, limit=1 << 20)
    try:
        writer.write(f"GET {target} HTTP/1.1\r\nHost: {u.netloc}\r\n"
                     "Connection: close\r\n\r\n".encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        h = hashlib.sha256()
        got = 0
        while True:
            chunk = await reader.read(1 << 18)
            if not chunk:
                break
            h.update(chunk)
            got += len(chunk)
        if status == 200 and got == want_size and h.hexdigest() == want_hash:
            return "exact", ""
        if status == 302:
            return "s302", ""
        return "other", f"{url}: status {status}, {got} bytes"
    finally:
        writer.close()


async def main(list_path):
    jobs = [line.split() for line in open(list_path) if line.strip()]
    start = time.monotonic()
    results = await asyncio.gather(
        *(fetch(url, digest, int(size)) for url, digest, size in jobs), return_exceptions=True)
    seconds = time.monotonic() - start
    counts = {"exact": 0, "s302": 0, "other": 0, "errors": 0}
    shown = 0
    for r in results:
        if isinstance(r, BaseException):
            counts["errors"] += 1
            note = repr(r)
        else:
            counts[r[0]] += 1
            note = r[1]
        if note and shown < 5:
            print(note, file=sys.stderr)
            shown += 1
    print(" ".join(f"{k} {v}" for k, v in counts.items()) + f" seconds {seconds:.2f}")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
