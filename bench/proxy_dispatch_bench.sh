#!/usr/bin/env bash
# Requests per second through the local proxy's dispatch: wrk asks the proxy
# for small files of a local nginx origin, each request a download the
# default task serves from the origin (ranged, over a pooled connection),
# against wrk asking nginx for the same files straight; both in the same run,
# prints both rates, their ratio and the answers that were not 2xx.
#
# usage: bench/proxy_dispatch_bench.sh [build dir] [seconds per run] [files] [file bytes]
# The library comes from <build dir>/bin (libquendix.so and
# quendix_proxy_c_host). Every connection carries one request on both sides
# ("Connection: close"), as the proxy serves one request per connection.
# Requests go round many distinct files, so two connections rarely ask the
# same file (a task id) at once.
#
# Runs in a private network namespace when started as root, so no outside
# service answers the library: the default task asks the seeds tracker
# before the origin, and on a machine whose name server drops some queries
# the tracker's name lookup waits for the resolver's 5 s retry, holding every
# request that shares it until the task's ready timeout (1.2 s) — a rate of
# the name server, not of the dispatch. In the namespace the lookup fails at
# once and each request goes on to the origin.
set -euo pipefail

if [ "$(id -u)" = 0 ] && [ -z "${ZQ_DISPATCH_BENCH_NS:-}" ]; then
  export ZQ_DISPATCH_BENCH_NS=1
  exec unshare -n sh -c 'ip link set lo up; exec "$0" "$@"' "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-5}
files=${3:-1000}
file_bytes=${4:-4096}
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

# nginx: one worker, the origin of the small files.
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

# The library through its C host; each file's rewritten URL names the
# proxy's port and the origin URL.
coproc "$build/bin/quendix_proxy_c_host" "$build/bin/libquendix.so"
ask() { echo "$1" >&"${COPROC[1]}"; read -r -t 10 answer <&"${COPROC[0]}"; echo "$answer"; }
[ "$(ask open)" = "open 0" ] || { echo "zq_open_sdk failed" >&2; exit 1; }
proxy_base=
: > "$scratch/proxy_paths"
: > "$scratch/origin_paths"
for i in $(seq 0 $((files - 1))); do
  rewrite=$(ask "rewrite 2 $origin/f$i.bin")
  url=${rewrite#rewrite 0 }
  case "$url" in http://127.0.0.1:*) ;; *) echo "rewrite failed: $rewrite" >&2; exit 1 ;; esac
  rest=${url#http://}
  proxy_base=http://${rest%%/*}
  echo "/${rest#*/}" >> "$scratch/proxy_paths"
  echo "/f$i.bin" >> "$scratch/origin_paths"
done
# The proxy hands back a file's exact bytes before its rate counts.
curl -sS "$proxy_base$(head -1 "$scratch/proxy_paths")" | cmp -s - "$scratch/www/f0.bin" ||
  { echo "proxy answer differs from the file" >&2; exit 1; }

# wrk takes the paths in turn; each thread starts at its own place.
cat > "$scratch/paths.lua" <<'LUA'
local paths, n = {}, 0
local counter = 0
function setup(thread)
  thread:set("start", counter)
  counter = counter + 1
end
function init(args)
  for line in io.lines(args[1]) do n = n + 1; paths[n] = line end
  i = (start or 0) * math.floor(n / 2)
end
function request()
  i = i % n + 1
  return wrk.format("GET", paths[i], { ["Connection"] = "close" })
end
LUA
run() {  # base url, paths file -> "<req/s> <non-2xx>"
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$scratch/paths.lua" "$1" -- "$2" |
    awk '/^Requests\/sec:/ {r = $2} /Non-2xx or 3xx responses:/ {e = $5}
         END {printf "%s %d\n", r, e}'
}
read -r proxy_rate proxy_bad <<< "$(run "$proxy_base" "$scratch/proxy_paths")"
read -r nginx_rate nginx_bad <<< "$(run "$origin" "$scratch/origin_paths")"
ask close > /dev/null

echo "files: $files of $file_bytes bytes from nginx on loopback, $connections connections, ${seconds} s each"
echo "through the proxy's dispatch (default task, origin fetch): $proxy_rate req/s, non-2xx $proxy_bad"
echo "nginx serving the files straight:                           $nginx_rate req/s, non-2xx $nginx_bad"
awk -v p="$proxy_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio proxy/nginx: %.3f\n", (n > 0 ? p / n : 0) }'
