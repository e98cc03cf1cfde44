#!/usr/bin/env bash
# Requests per second through the local proxy's dispatch to a task that
# answers at once, against nginx answering a static 200, both measured by wrk
# in the same run; prints the ratio.
#
# usage: bench/proxy_dispatch_bench.sh [build dir] [seconds per run]
# The library comes from <build dir>/bin (libquendix.so and
# quendix_proxy_c_host). Every connection carries one request on both sides
# ("Connection: close"), as the proxy serves one request per connection.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-5}
threads=2
connections=16

scratch=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "${COPROC_PID:-}" ] && kill "$COPROC_PID" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

. "$here/bench_lib.sh"

# nginx: one worker, a static 200 with a body as short as the proxy's answer.
nginx_port=$(free_port)
mkdir -p "$scratch/tmp"
cat > "$scratch/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $scratch/nginx.pid;
error_log $scratch/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "PureTask is not available in this build\n"; }
  }
}
CONF
nginx -p "$scratch" -c "$scratch/nginx.conf" -e "$scratch/error.log" &
nginx_pid=$!

# The library through its C host; the rewritten URL names the proxy's port.
coproc "$build/bin/quendix_proxy_c_host" "$build/bin/libquendix.so"
ask() { echo "$1" >&"${COPROC[1]}"; read -r -t 10 answer <&"${COPROC[0]}"; echo "$answer"; }
[ "$(ask open)" = "open 0" ] || { echo "zq_open_sdk failed" >&2; exit 1; }
rewrite=$(ask "rewrite 2 http://origin.example/bench/a.mp4")
proxy_url=${rewrite#rewrite 0 }
case "$proxy_url" in http://127.0.0.1:*) ;; *) echo "rewrite failed: $rewrite" >&2; exit 1 ;; esac

for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -H 'Connection: close' "$1" |
    awk '/^Requests\/sec:/ {print $2}'
}
proxy_rate=$(rate "$proxy_url")
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/")
ask close > /dev/null

echo "proxy dispatch (task answers at once): $proxy_rate req/s"
echo "nginx static 200:                      $nginx_rate req/s"
awk -v p="$proxy_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio proxy/nginx: %.3f\n", (n > 0 ? p / n : 0) }'
