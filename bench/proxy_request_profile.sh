#!/usr/bin/env bash
# Instructions per small request through the local proxy: the library's C
# host runs under callgrind, counting is zeroed after a warm-up, then
# sequential requests (one connection each, "Connection: close") ask the
# proxy for distinct small files of a local nginx origin, each a new task of
# the default task. Prints the instructions per request and leaves the
# profile for callgrind_annotate; with VALGRIND_OPTS=--separate-threads=yes
# it prints each thread's count too (the network thread is the busiest).
#
# usage: bench/proxy_request_profile.sh [build dir] [requests] [file bytes] [profile out]
# Runs in a private network namespace when started as root, as
# proxy_dispatch_bench.sh does: the tracker's name lookup fails at once
# instead of waiting on the machine's name server.
set -euo pipefail

if [ "$(id -u)" = 0 ] && [ -z "${ZQ_PROFILE_BENCH_NS:-}" ]; then
  export ZQ_PROFILE_BENCH_NS=1
  exec unshare -n sh -c 'ip link set lo up; exec "$0" "$@"' "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
requests=${2:-200}
file_bytes=${3:-1024}
out=${4:-$PWD/proxy_request.callgrind}
warmup=20
files=$((requests + warmup))

scratch=$(mktemp -d)
nginx_pid=
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

. "$here/bench_lib.sh"

nginx_port=$(free_port)
mkdir -p "$scratch/tmp" "$scratch/www"
for i in $(seq 0 $((files - 1))); do head -c "$file_bytes" /dev/urandom > "$scratch/www/f$i.bin"; done
cat > "$scratch/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $scratch/nginx.pid;
error_log $scratch/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 100000;
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $scratch/www;
  }
}
CONF
nginx -p "$scratch" -c "$scratch/nginx.conf" -e "$scratch/error.log" &
nginx_pid=$!
origin=http://127.0.0.1:$nginx_port
for _ in $(seq 50); do curl -s -o /dev/null "$origin/f0.bin" && break; sleep 0.1; done

coproc HOST { exec valgrind --tool=callgrind --callgrind-out-file="$out" \
  "$build/bin/quendix_proxy_c_host" "$build/bin/libquendix.so" 2>"$scratch/valgrind.log"; }
host_pid=$HOST_PID
ask() { echo "$1" >&"${HOST[1]}"; local answer; read -r -t 120 answer <&"${HOST[0]}"; echo "$answer"; }
[ "$(ask open)" = "open 0" ] || { echo "zq_open_sdk failed" >&2; exit 1; }
: > "$scratch/urls"
for i in $(seq 0 $((files - 1))); do
  r=$(ask "rewrite 2 $origin/f$i.bin")
  case "$r" in "rewrite 0 http://127.0.0.1:"*) echo "${r#rewrite 0 }" >> "$scratch/urls" ;;
    *) echo "rewrite failed: $r" >&2; exit 1 ;; esac
done

# One request per connection, each answer checked for its length.
cat > "$scratch/get.py" <<'PY'
import socket, sys
from urllib.parse import urlsplit
urls = [l.strip() for l in open(sys.argv[1])][int(sys.argv[2]):int(sys.argv[3])]
want = int(sys.argv[4])
for url in urls:
    u = urlsplit(url)
    s = socket.create_connection((u.hostname, u.port), timeout=60)
    path = u.path + ("?" + u.query if u.query else "")
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, u.netloc)).encode())
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 2") or len(body) != want:
        sys.exit("bad answer for %s: %r, %d bytes" % (url, head[:40], len(body)))
PY
python3 "$scratch/get.py" "$scratch/urls" 0 "$warmup" "$file_bytes"
sleep 1  # the warm-up tasks end and report
callgrind_control -z "$host_pid" > /dev/null
python3 "$scratch/get.py" "$scratch/urls" "$warmup" "$files" "$file_bytes"
sleep 1  # the tasks' end (report records) counts with them
callgrind_control -d "$host_pid" > /dev/null
ask close > /dev/null
exec {HOST[1]}>&-
wait "$host_pid" 2>/dev/null || true
host_pid=

# The dump taken after the requests (callgrind numbers dumps from .1).
dump=$(ls -1 "$out".* 2>/dev/null | sort -t. -k2 -n | head -1)
total_of() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}'; }
per_request() { awk -v t="$1" -v n="$requests" 'BEGIN { printf "%.0f", t / n }'; }
echo "requests: $requests of $file_bytes bytes, one connection each, after $warmup warm-up requests"
case "$dump" in
  *.1-[0-9]*)
    # --separate-threads=yes (VALGRIND_OPTS): one file a thread, all summed.
    total=0
    for f in "${dump%-*}"-*; do
      t=$(total_of "$f")
      total=$((total + t))
      echo "  $(sed -n 's/^thread: */thread /p' "$f" | head -1): $t, per request $(per_request "$t")  ($f)"
    done
    ;;
  *) total=$(total_of "$dump") ;;
esac
echo "instructions (all threads): $total, per request $(per_request "$total")"
echo "profile: $dump"
