#!/usr/bin/env bash
# Bulk download through the local proxy against the same file read straight
# from nginx and through nginx as a proxy, all on loopback and in one run:
#   - four roads, each round in an order rotated by one from the last:
#     direct (curl from the origin), nginx proxy_pass with its default
#     buffers, nginx proxy_pass with 256 KiB buffers (both with upstream
#     keep-alive, the origin's certificate verified, nothing spilled to
#     disk), and the library's proxy (the default task);
#   - over an https origin (the installer's road: nginx with a test CA made
#     here) and a plain-http one; the client always speaks plain http to the
#     proxies, as a player does to the local proxy;
#   - throughput (MB/s) of each road and its ratio to direct, and CPU
#     seconds per GiB of each proxy process (the time its threads ran: the nginx proxy's
#     single process, the C host that runs the library) and of curl;
#   - user-space copies per body byte in the proxy: bytes through memcpy and
#     memmove (copy_count.c, preloaded into a fresh C host) over the bytes of
#     one download, over https and http;
#   - time to first byte of a cold range starting at 90 % of the file
#     (a task id the proxy has not seen), through the proxy and direct;
#   - peak RSS (VmHWM) of a fresh proxy process while a rate-limited reader
#     takes a range of the whole file for a few seconds.
# Each figure is the median of the rounds; nothing passes or fails on time.
#
# usage: bench/proxy_throughput_bench.sh [build dir] [rounds] [file MiB] [slow seconds]
# PROXY_QUERY is appended to every proxy URL, e.g. PROXY_QUERY='&zqtt=10' for
# the phased play task instead of the default task.
# The library comes from <build dir>/bin (libquendix.so, quendix_proxy_c_host);
# measure a Release build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-3}
file_mib=${3:-1024}
slow_seconds=${4:-5}
slow_rate=2M  # the slow reader's curl --limit-rate
file_bytes=$((file_mib * 1048576))
gib=1073741824

host_bin=$build/bin/quendix_proxy_c_host
lib=$build/bin/libquendix.so
[ -x "$host_bin" ] && [ -f "$lib" ] || { echo "build quendix and quendix_proxy_c_host in $build" >&2; exit 1; }

scratch=$(mktemp -d /tmp/proxy_throughput.XXXXXX)
nginx_pid=
px_pid=
host_pid=
slow_pid=
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$px_pid" ] && kill "$px_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$here/bench_lib.sh"

make_test_ca "$scratch"
ca=$scratch/ca.pem

mkdir -p "$scratch/www" "$scratch/tmp" "$scratch/px"
head -c "$file_bytes" /dev/urandom > "$scratch/www/big.bin"

https_port=$(free_port)
http_port=$(free_port)
cat > "$scratch/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $scratch/nginx.pid;
error_log $scratch/error.log;
events { worker_connections 256; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $scratch/srv.pem;
    ssl_certificate_key $scratch/srv.key;
    root $scratch/www;
  }
  server {
    listen 127.0.0.1:$http_port;
    root $scratch/www;
  }
}
CONF
nginx -p "$scratch" -c "$scratch/nginx.conf" -e "$scratch/error.log" &
nginx_pid=$!
https_url=https://127.0.0.1:$https_port/big.bin
http_url=http://127.0.0.1:$http_port/big.bin
for _ in $(seq 50); do curl -s -o /dev/null --cacert "$ca" -r 0-0 "$https_url" && break; sleep 0.1; done

# nginx as a proxy in a process of its own (one worker, so its CPU is one
# process's): /s/ to the https origin, /p/ to the http one; one server with
# the default proxy buffers, one with 256 KiB buffers. Upstream connections
# are kept alive, the origin's certificate is checked against the test CA,
# and nothing is buffered to disk.
px_default_port=$(free_port)
px_big_port=$(free_port)
px_locations() {
  cat <<LOC
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_max_temp_file_size 0;
    location /s/ {
      proxy_pass https://origin_s/;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $ca;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
    }
    location /p/ { proxy_pass http://origin_p/; }
LOC
}
cat > "$scratch/px/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $scratch/px/nginx.pid;
error_log $scratch/px/error.log;
events { worker_connections 256; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
  upstream origin_s { server 127.0.0.1:$https_port; keepalive 8; }
  upstream origin_p { server 127.0.0.1:$http_port; keepalive 8; }
  server {
    listen 127.0.0.1:$px_default_port;
$(px_locations)
  }
  server {
    listen 127.0.0.1:$px_big_port;
    proxy_buffer_size 256k;
    proxy_buffers 8 256k;
    proxy_busy_buffers_size 256k;
$(px_locations)
  }
}
CONF
nginx -p "$scratch/px" -c "$scratch/px/nginx.conf" -e "$scratch/px/error.log" &
px_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$px_default_port/p/big.bin" && break; sleep 0.1; done

# The library through its C host, which trusts the test CA only; with
# COPY_COUNT_FILE set, under the copy counter.
start_host() {
  if [ -n "${COPY_COUNT_FILE:-}" ]; then
    coproc HOST { SSL_CERT_FILE=$ca LD_PRELOAD=$scratch/copy_count.so exec "$host_bin" "$lib" 2>/dev/null; }
  else
    coproc HOST { SSL_CERT_FILE=$ca exec "$host_bin" "$lib" 2>/dev/null; }
  fi
  host_pid=$HOST_PID
  [ "$(ask open)" = "open 0" ] || { echo "zq_open_sdk failed" >&2; exit 1; }
}
stop_host() {
  ask close > /dev/null || true
  exec {HOST[1]}>&-
  wait "$host_pid" 2>/dev/null || true
  host_pid=
}
ask() { echo "$1" >&"${HOST[1]}"; local answer; read -r -t 20 answer <&"${HOST[0]}"; echo "$answer"; }
proxied() {  # origin url -> proxy url (download mode)
  local r
  r=$(ask "rewrite 2 $1")
  case "$r" in "rewrite 0 http://127.0.0.1:"*) echo "${r#rewrite 0 }${PROXY_QUERY:-}" ;;
    *) echo "rewrite failed: $r" >&2; exit 1 ;; esac
}
# pid -> nanoseconds its threads ran (the scheduler's count: clock ticks of
# utime + stime are 10 ms, 4 % of one proxy's fetch)
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }

# curl writes "<bytes> <bytes/s> <ttfb s>" on stdout and, through bash's time,
# "<user s> <sys s>" to curl_time once it has exited (read it only after the
# command substitution returned).
TIMEFORMAT='%U %S'
fetch() {  # curl options... url
  { time curl -sS -o /dev/null -w '%{size_download} %{speed_download} %{time_starttransfer}\n' \
      --cacert "$ca" "$@" 2>&3; } 3>&2 2>"$scratch/curl_time"
}
curl_cpu() { awk '{print $1 + $2}' "$scratch/curl_time"; }

# User-space copies per body byte, on a fresh host under the counter.
cc -O2 -shared -fPIC -fno-builtin -o "$scratch/copy_count.so" "$here/copy_count.c" -ldl
COPY_COUNT_FILE=$scratch/copies
export COPY_COUNT_FILE
head -c 8 /dev/zero > "$COPY_COUNT_FILE"
copied() { od -An -t u8 -N 8 "$COPY_COUNT_FILE" | tr -d ' '; }
start_host
declare -A copies
for scheme in https http; do
  [ "$scheme" = https ] && origin=$https_url || origin=$http_url
  url=$(proxied "$origin?copies=1")
  before=$(copied)
  read -r bytes _ _ <<< "$(fetch "$url")"
  after=$(copied)
  [ "$bytes" = "$file_bytes" ] || { echo "proxy $scheme got $bytes bytes" >&2; exit 1; }
  copies[$scheme]=$(awk -v c=$((after - before)) -v b="$file_bytes" 'BEGIN { printf "%.2f", c / b }')
done
stop_host
unset COPY_COUNT_FILE

start_host
proxy_https=$(proxied "$https_url")
proxy_http=$(proxied "$http_url")

# Every road must hand back the file's exact bytes before its speed counts.
same() { curl -sS "$1" | cmp -s - "$scratch/www/big.bin" || { echo "$2 differs from the file" >&2; exit 1; }; }
same "$proxy_https" "proxy answer (https)"
same "$proxy_http" "proxy answer (http)"
for port in "$px_default_port" "$px_big_port"; do
  same "http://127.0.0.1:$port/s/big.bin" "nginx proxy $port (https)"
  same "http://127.0.0.1:$port/p/big.bin" "nginx proxy $port (http)"
done
# Warm the page cache and the connection pools alike for every road.
fetch "$https_url" > /dev/null

roads=(direct nginx nginx256k proxy)
road_url() {  # road scheme -> url
  case "$1" in
    direct) [ "$2" = https ] && echo "$https_url" || echo "$http_url" ;;
    nginx) [ "$2" = https ] && echo "http://127.0.0.1:$px_default_port/s/big.bin" ||
      echo "http://127.0.0.1:$px_default_port/p/big.bin" ;;
    nginx256k) [ "$2" = https ] && echo "http://127.0.0.1:$px_big_port/s/big.bin" ||
      echo "http://127.0.0.1:$px_big_port/p/big.bin" ;;
    proxy) [ "$2" = https ] && echo "$proxy_https" || echo "$proxy_http" ;;
  esac
}
road_pid() {  # road -> the proxy process, none for direct
  case "$1" in nginx | nginx256k) echo "$px_pid" ;; proxy) echo "$host_pid" ;; *) echo "" ;; esac
}
declare -A speed cpu ccpu
for i in $(seq "$runs"); do
  for scheme in https http; do
    for k in 0 1 2 3; do
      road=${roads[$(((k + i) % 4))]}
      url=$(road_url "$road" "$scheme")
      pid=$(road_pid "$road")
      before=0
      [ -n "$pid" ] && before=$(cpu_ns "$pid")
      read -r bytes s _ <<< "$(fetch "$url")"
      after=0
      [ -n "$pid" ] && after=$(cpu_ns "$pid")
      [ "$bytes" = "$file_bytes" ] || { echo "$road $scheme got $bytes bytes" >&2; exit 1; }
      speed[$road.$scheme]+=" $s"
      cpu[$road.$scheme]+=" $(awk -v t=$((after - before)) 'BEGIN {print t / 1e9}')"
      ccpu[$road.$scheme]+=" $(curl_cpu)"
    done
  done
done

# Cold ranges: every run names a task id the proxy has not served yet.
cold_start=$((file_bytes / 10 * 9))
cold_end=$((cold_start + 1048575))
declare -a d_ttfb p_ttfb
for i in $(seq "$runs"); do
  read -r _ _ ttfb <<< "$(fetch -r "$cold_start-$cold_end" "$https_url?cold=$i")"
  d_ttfb+=("$ttfb")
  read -r _ _ ttfb <<< "$(fetch -r "$cold_start-$cold_end" "$(proxied "$https_url?cold=$i")")"
  p_ttfb+=("$ttfb")
done
stop_host

# Slow reader on a fresh proxy process, so earlier peaks do not count.
start_host
slow_url=$(proxied "$https_url?slow=1")
base_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$host_pid/status")
curl -s -o /dev/null --limit-rate "$slow_rate" -r "0-$((file_bytes - 1))" "$slow_url" &
slow_pid=$!
peak_kib=$base_kib
for _ in $(seq $((slow_seconds * 4))); do
  sleep 0.25
  peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$host_pid/status")
done
kill "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true
slow_pid=
stop_host

mb() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1e6 }'; }
per_gib() { awk -v v="$1" -v b="$file_bytes" -v g="$gib" 'BEGIN { printf "%.3f", v * g / b }'; }
ms() { awk -v v="$1" 'BEGIN { printf "%.2f", v * 1000 }'; }

dt=$(median "${d_ttfb[@]}"); pt=$(median "${p_ttfb[@]}")

# shellcheck disable=SC2086 # the lists are space-separated on purpose
med() { median ${1}; }
echo "file: $file_mib MiB from nginx on loopback; medians of $runs rounds, road order rotated each round"
for scheme in https http; do
  direct=$(med "${speed[direct.$scheme]}")
  echo "$scheme origin:"
  printf '  %-10s %6s MB/s  ratio to direct %s  proxy CPU s/GiB %s  curl CPU s/GiB %s\n' \
    direct "$(mb "$direct")" "1.000" "-" "$(per_gib "$(med "${ccpu[direct.$scheme]}")")"
  for road in nginx nginx256k proxy; do
    v=$(med "${speed[$road.$scheme]}")
    printf '  %-10s %6s MB/s  ratio to direct %s  proxy CPU s/GiB %s  curl CPU s/GiB %s\n' \
      "$road" "$(mb "$v")" "$(ratio "$v" "$direct")" \
      "$(per_gib "$(med "${cpu[$road.$scheme]}")")" "$(per_gib "$(med "${ccpu[$road.$scheme]}")")"
  done
  v=$(med "${speed[proxy.$scheme]}")
  echo "  proxy / nginx default: $(ratio "$v" "$(med "${speed[nginx.$scheme]}")")," \
    "proxy / nginx 256k: $(ratio "$v" "$(med "${speed[nginx256k.$scheme]}")");" \
    "CPU proxy / nginx 256k: $(ratio "$(med "${cpu[proxy.$scheme]}")" "$(med "${cpu[nginx256k.$scheme]}")")"
done
echo "proxy user-space copies per body byte (memcpy + memmove bytes / file bytes): https ${copies[https]}, http ${copies[http]}"
echo "TTFB cold range at 90 %: proxy $(ms "$pt") ms, direct $(ms "$dt") ms, ratio $(ratio "$pt" "$dt")"
echo "slow reader ($slow_rate/s, ${slow_seconds} s): proxy VmHWM $((peak_kib / 1024)) MiB," \
  "idle $((base_kib / 1024)) MiB, growth $(((peak_kib - base_kib) / 1024)) MiB"
