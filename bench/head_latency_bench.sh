#!/usr/bin/env bash
# HEAD requests through the local proxy against curl -I straight to nginx,
# on loopback and in one run: the median latency of N sequential `curl -I`
# through the proxy (HEAD tasks answer with a 302 to the origin by default)
# and direct, and their ratio. Nothing passes or fails on time.
#
# usage: bench/head_latency_bench.sh [build dir] [requests]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
requests=${2:-500}
host_bin=$build/bin/quendix_proxy_c_host
lib=$build/bin/libquendix.so
[ -x "$host_bin" ] && [ -f "$lib" ] || { echo "build quendix and quendix_proxy_c_host in $build" >&2; exit 1; }

scratch=$(mktemp -d /tmp/head_latency.XXXXXX)
nginx_pid=
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$scratch/www" "$scratch/tmp"
head -c 1048576 /dev/urandom > "$scratch/www/f.bin"
cat > "$scratch/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $scratch/nginx.pid;
error_log $scratch/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
  server { listen 127.0.0.1:$port; root $scratch/www; }
}
CONF
nginx -p "$scratch" -c "$scratch/nginx.conf" -e "$scratch/error.log" &
nginx_pid=$!
direct=http://127.0.0.1:$port/f.bin
for _ in $(seq 50); do curl -s -o /dev/null -I "$direct" && break; sleep 0.1; done

coproc HOST { exec "$host_bin" "$lib" 2>/dev/null; }
host_pid=$HOST_PID
ask() { echo "$1" >&"${HOST[1]}"; local answer; read -r -t 20 answer <&"${HOST[0]}"; echo "$answer"; }
[ "$(ask open)" = "open 0" ] || { echo "zq_open_sdk failed" >&2; exit 1; }
r=$(ask "rewrite 2 $direct")
proxy=${r#rewrite 0 }
[ "$(curl -s -o /dev/null -w '%{http_code}' -I "$proxy")" = 302 ] || { echo "no 302 from the proxy" >&2; exit 1; }

declare -a d p
for _ in $(seq "$requests"); do
  d+=("$(curl -s -o /dev/null -I -w '%{time_total}' "$direct")")
  p+=("$(curl -s -o /dev/null -I -w '%{time_total}' "$proxy")")
done
ask close > /dev/null || true

dm=$(median "${d[@]}"); pm=$(median "${p[@]}")
echo "HEAD, $requests sequential curl -I each; medians"
echo "direct to nginx:        $(awk -v v="$dm" 'BEGIN { printf "%.3f", v * 1000 }') ms"
echo "through proxy (302):    $(awk -v v="$pm" 'BEGIN { printf "%.3f", v * 1000 }') ms"
echo "ratio proxy/direct:     $(awk -v a="$pm" -v b="$dm" 'BEGIN { printf "%.3f", a / b }')"
