#!/usr/bin/env bash
# Small requests through the local proxy against nginx proxy_pass and against
# the origin straight, on loopback and in one run:
#   - requests/s (wrk) for 1 KiB and 64 KiB files, with and without
#     keep-alive asked by the client, over 1 and 16 connections; every
#     request names one of many distinct files, so each is a task of its own
#     in the proxy (the default task, fetching from the origin);
#   - time to first byte (curl, sequential, the median), on a new connection
#     per request and on one kept-alive connection;
#   - the CPU time of the library's network thread (its scheduler count in
#     /proc) per request while wrk runs, and of the whole C host (clock
#     ticks, ended threads included);
#   - the same roads through a second nginx proxy_pass that closes every
#     client connection after one answer ("keepalive_timeout 0") and keeps
#     at most 5 idle upstream connections, as the proxy does on both sides
#     (one request per player connection, a pool of 5 toward the origin):
#     the like-for-like road, its rate and TTFB beside the proxy's;
#   - user and system CPU per request apart (utime and stime of
#     /proc/<pid>/task/<tid>/stat, clock ticks) for the proxy's network
#     thread and for each nginx proxy;
#   - the ratios the proxy is held to: network-thread CPU per 1 KiB request
#     against 0.1 ms, its 1 KiB rate over 16 connections against half of
#     nginx proxy_pass's, its TTFB against twice nginx's.
# The roads take turns in an order rotated each round; each figure is the
# median of the rounds. Nothing passes or fails on time.
# The proxy answers every request with "Connection: close", so with
# keep-alive asked its clients still open a connection per request.
#
# usage: bench/proxy_small_request_bench.sh [build dir] [rounds] [seconds per run] [files]
# The library comes from <build dir>/bin (libquendix.so, quendix_proxy_c_host);
# measure a Release build. The C host and the nginx proxies share one pinned
# core, the origin has another, wrk and curl two more (taskset, when the
# machine has at least 6 cores): cpus 2, 3 and 4,5, or the three lists of
# ZQ_SMALL_BENCH_CPUS ("proxy origin client", e.g. "0 1 2,3").
#
# Runs in a private network namespace when started as root, as
# proxy_dispatch_bench.sh does: the tracker's name lookup fails at once
# instead of waiting on the machine's name server.
set -euo pipefail

if [ "$(id -u)" = 0 ] && [ -z "${ZQ_SMALL_BENCH_NS:-}" ]; then
  export ZQ_SMALL_BENCH_NS=1
  exec unshare -n sh -c 'ip link set lo up; exec "$0" "$@"' "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
seconds=${3:-3}
files=${4:-1000}
ttfb_requests=30
host_bin=$build/bin/quendix_proxy_c_host
lib=$build/bin/libquendix.so
[ -x "$host_bin" ] && [ -f "$lib" ] || { echo "build quendix and quendix_proxy_c_host in $build" >&2; exit 1; }

pin_proxy=() pin_origin=() pin_client=()
if [ -n "${ZQ_SMALL_BENCH_CPUS:-}" ]; then
  read -r cpu_proxy cpu_origin cpu_client <<< "$ZQ_SMALL_BENCH_CPUS"
  [ -n "$cpu_client" ] || { echo "ZQ_SMALL_BENCH_CPUS: three cpu lists, proxy origin client" >&2; exit 1; }
  pin_proxy=(taskset -c "$cpu_proxy") pin_origin=(taskset -c "$cpu_origin") pin_client=(taskset -c "$cpu_client")
elif [ "$(nproc)" -ge 6 ]; then
  pin_proxy=(taskset -c 2) pin_origin=(taskset -c 3) pin_client=(taskset -c 4,5)
fi

scratch=$(mktemp -d /tmp/proxy_small.XXXXXX)
nginx_pid=
px_pid=
pxc_pid=
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$px_pid" ] && kill "$px_pid" 2>/dev/null || true
  [ -n "$pxc_pid" ] && kill "$pxc_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$here/bench_lib.sh"

sizes=(1k 64k)
declare -A size_bytes=([1k]=1024 [64k]=65536)
mkdir -p "$scratch/www" "$scratch/tmp" "$scratch/px" "$scratch/pxc"
for s in "${sizes[@]}"; do
  for i in $(seq 0 $((files - 1))); do head -c "${size_bytes[$s]}" /dev/urandom > "$scratch/www/$s-$i.bin"; done
done

common_http() {
  cat <<CONF
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 100000;
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
CONF
}
# One nginx process with its pid and log in dir; the http block's body is
# read from stdin.
write_nginx_conf() {  # dir
  {
    cat <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 1024; }
http {
$(common_http)
CONF
    cat
    echo "}"
  } > "$1/nginx.conf"
}
# nginx proxy_pass to the origin, listening on port, keeping up to idle
# upstream connections alive, with extra lines for its http block.
write_proxy_conf() {  # dir port idle [http lines]
  write_nginx_conf "$1" <<CONF
${4:-}
  upstream origin { server 127.0.0.1:$origin_port; keepalive $3; }
  server {
    listen 127.0.0.1:$2;
    location / {
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass http://origin;
    }
  }
CONF
}
start_nginx() {  # dir pin... -> the process in $!
  local dir=$1
  shift
  "$@" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
}

origin_port=$(free_port)
write_nginx_conf "$scratch" <<CONF
  server {
    listen 127.0.0.1:$origin_port;
    root $scratch/www;
  }
CONF
start_nginx "$scratch" "${pin_origin[@]}"
nginx_pid=$!
origin=http://127.0.0.1:$origin_port

# nginx as a proxy: one worker, upstream connections kept alive.
px_port=$(free_port)
write_proxy_conf "$scratch/px" "$px_port" 32
start_nginx "$scratch/px" "${pin_proxy[@]}"
px_pid=$!

# nginx as the proxy is made to be: a client connection carries one request
# (nginx answers "Connection: close" and closes), at most 5 idle upstream
# connections kept alive (the proxy's pool toward the origin).
pxc_port=$(free_port)
write_proxy_conf "$scratch/pxc" "$pxc_port" 5 "  keepalive_timeout 0;"
start_nginx "$scratch/pxc" "${pin_proxy[@]}"
pxc_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "$origin/1k-0.bin" && curl -s -o /dev/null "http://127.0.0.1:$px_port/1k-0.bin" &&
    curl -s -o /dev/null "http://127.0.0.1:$pxc_port/1k-0.bin" && break
  sleep 0.1
done

coproc HOST { exec "${pin_proxy[@]}" "$host_bin" "$lib" 2>/dev/null; }
host_pid=$HOST_PID
ask() { echo "$1" >&"${HOST[1]}"; local answer; read -r -t 20 answer <&"${HOST[0]}"; echo "$answer"; }
[ "$(ask open)" = "open 0" ] || { echo "zq_open_sdk failed" >&2; exit 1; }
for s in "${sizes[@]}"; do
  : > "$scratch/paths.proxy.$s"
  : > "$scratch/paths.origin.$s"
  for i in $(seq 0 $((files - 1))); do
    r=$(ask "rewrite 2 $origin/$s-$i.bin")
    case "$r" in "rewrite 0 http://127.0.0.1:"*) ;; *) echo "rewrite failed: $r" >&2; exit 1 ;; esac
    url=${r#rewrite 0 http://}
    proxy_base=http://${url%%/*}
    echo "/${url#*/}" >> "$scratch/paths.proxy.$s"
    echo "/$s-$i.bin" >> "$scratch/paths.origin.$s"
  done
done
# Every road hands back a file's exact bytes before its rate counts.
for s in "${sizes[@]}"; do
  f=$scratch/www/$s-0.bin
  curl -sS "$proxy_base$(head -1 "$scratch/paths.proxy.$s")" | cmp -s - "$f" || { echo "proxy $s differs" >&2; exit 1; }
  curl -sS "http://127.0.0.1:$px_port/$s-0.bin" | cmp -s - "$f" || { echo "nginx proxy $s differs" >&2; exit 1; }
  curl -sS "http://127.0.0.1:$pxc_port/$s-0.bin" | cmp -s - "$f" || { echo "closing nginx proxy $s differs" >&2; exit 1; }
done

# The library's network thread: the C host's thread named ZQThread0.
net_tid=
for t in /proc/"$host_pid"/task/*; do
  [ "$(cat "$t/comm" 2>/dev/null)" = ZQThread0 ] && net_tid=${t##*/}
done
[ -n "$net_tid" ] || { echo "no network thread in the C host" >&2; exit 1; }
thread_ns() { awk '{print $1}' "/proc/$host_pid/task/$net_tid/schedstat"; }
# The whole process, threads that already ended (name lookups) included:
# utime + stime in clock ticks.
tick_hz=$(getconf CLK_TCK)
process_ns() { awk -v hz="$tick_hz" '{printf "%.0f", ($14 + $15) * 1e9 / hz}' "/proc/$host_pid/stat"; }
# User and system time apart, in clock ticks, of a road's proxy: the network
# thread for ours, the one nginx process (master_process off) for nginx.
# The command name in field 2 has no blanks here (ZQThread0, nginx).
road_stat() {
  local f
  case "$1" in
    proxy) f=/proc/$host_pid/task/$net_tid/stat ;;
    nginx) f=/proc/$px_pid/stat ;;
    nginxc) f=/proc/$pxc_pid/stat ;;
    *) echo "0 0"; return ;;
  esac
  awk '{print $14, $15}' "$f"
}

cat > "$scratch/paths.lua" <<'LUA'
local paths, n = {}, 0
local counter = 0
local close = false
function setup(thread)
  thread:set("start", counter)
  counter = counter + 1
end
function init(args)
  for line in io.lines(args[1]) do n = n + 1; paths[n] = line end
  close = args[2] == "close"
  i = (start or 0) * math.floor(n / 2)
end
function request()
  i = i % n + 1
  if close then return wrk.format("GET", paths[i], { ["Connection"] = "close" }) end
  return wrk.format("GET", paths[i])
end
LUA
road_base() {
  case "$1" in
    direct) echo "$origin" ;; nginx) echo "http://127.0.0.1:$px_port" ;;
    nginxc) echo "http://127.0.0.1:$pxc_port" ;; proxy) echo "$proxy_base" ;;
  esac
}
road_paths() { [ "$1" = proxy ] && echo "$scratch/paths.proxy.$2" || echo "$scratch/paths.origin.$2"; }
wrk_run() {  # base paths connections close|keep -> "<req/s> <requests> <non-2xx + errors>"
  local threads=1
  [ "$3" -gt 1 ] && threads=2
  "${pin_client[@]}" wrk -t"$threads" -c"$3" -d"${seconds}s" -s "$scratch/paths.lua" "$1" -- "$2" "$4" |
    awk '/^Requests\/sec:/ {r = $2} / requests in / {n = $1}
         /Non-2xx or 3xx responses:/ {e += $5}
         /Socket errors:/ {gsub(",", ""); e += $4 + $6 + $8 + $10}
         END {printf "%s %d %d\n", r, n, e}'
}
# curl, sequential: the median time to first byte over ttfb_requests files,
# each on a new connection (close) or all on one (keep).
ttfb_run() {  # base paths close|keep -> median seconds
  local cfg=$scratch/curl.cfg
  : > "$cfg"
  head -"$ttfb_requests" "$2" | while read -r p; do printf 'url = "%s%s"\noutput = /dev/null\n' "$1" "$p"; done > "$cfg"
  if [ "$3" = keep ]; then
    # shellcheck disable=SC2046 # one value per line
    median $("${pin_client[@]}" curl -s -K "$cfg" -w '%{time_starttransfer}\n')
  else
    local t=()
    while read -r p; do
      t+=("$("${pin_client[@]}" curl -s -o /dev/null -w '%{time_starttransfer}' "$1$p")")
    done < <(head -"$ttfb_requests" "$2")
    median "${t[@]}"
  fi
}

roads=(direct nginx nginxc proxy)
nroads=${#roads[@]}
declare -A rate bad ttfb thread_cpu host_cpu user_cpu sys_cpu
for r in $(seq "$rounds"); do
  for s in "${sizes[@]}"; do
    for mode in close keep; do
      for conns in 1 16; do
        for k in $(seq 0 $((nroads - 1))); do
          road=${roads[$(((k + r) % nroads))]}
          base=$(road_base "$road")
          paths=$(road_paths "$road" "$s")
          read -r u0 s0 <<< "$(road_stat "$road")"
          t0=$(thread_ns); p0=$(process_ns)
          read -r rps n errors <<< "$(wrk_run "$base" "$paths" "$conns" "$mode")"
          t1=$(thread_ns); p1=$(process_ns)
          read -r u1 s1 <<< "$(road_stat "$road")"
          key=$road.$s.$mode.$conns
          rate[$key]+=" $rps"
          bad[$key]=$((${bad[$key]:-0} + errors))
          if [ "$road" = proxy ] && [ "$n" -gt 0 ]; then
            thread_cpu[$key]+=" $(awk -v t=$((t1 - t0)) -v n="$n" 'BEGIN { print t / n / 1e6 }')"
            host_cpu[$key]+=" $(awk -v t=$((p1 - p0)) -v n="$n" 'BEGIN { print t / n / 1e6 }')"
          fi
          if [ "$road" != direct ] && [ "$n" -gt 0 ]; then
            user_cpu[$key]+=" $(awk -v t=$((u1 - u0)) -v n="$n" -v hz="$tick_hz" 'BEGIN { print t * 1e3 / hz / n }')"
            sys_cpu[$key]+=" $(awk -v t=$((s1 - s0)) -v n="$n" -v hz="$tick_hz" 'BEGIN { print t * 1e3 / hz / n }')"
          fi
        done
      done
      for k in $(seq 0 $((nroads - 1))); do
        road=${roads[$(((k + r) % nroads))]}
        ttfb[$road.$s.$mode]+=" $(ttfb_run "$(road_base "$road")" "$(road_paths "$road" "$s")" "$mode")"
      done
    done
  done
done
ask close > /dev/null || true

# shellcheck disable=SC2086 # the lists are space-separated on purpose
med() { median ${1}; }
ms() { awk -v v="$1" 'BEGIN { printf "%.3f", v * 1000 }'; }
echo "files: $files each of 1 KiB and 64 KiB from nginx on loopback; ${seconds} s per wrk run;" \
  "medians of $rounds rounds, road order rotated each round"
echo "requests/s (errors: non-2xx and socket errors over all rounds):"
printf '  %-4s %-10s %5s  %12s %12s %12s  %8s %8s  %s\n' size client conns direct nginx proxy \
  "px/ngx" "px/dir" "proxy net-thread ms/req (host ms/req)"
for s in "${sizes[@]}"; do
  for mode in close keep; do
    for conns in 1 16; do
      d=$(med "${rate[direct.$s.$mode.$conns]}")
      n=$(med "${rate[nginx.$s.$mode.$conns]}")
      p=$(med "${rate[proxy.$s.$mode.$conns]}")
      [ "$mode" = close ] && label="close" || label="keep-alive"
      printf '  %-4s %-10s %5s  %12.0f %12.0f %12.0f  %8s %8s  %.4f (%.4f)  errors %d/%d/%d\n' "$s" "$label" "$conns" \
        "$d" "$n" "$p" "$(ratio "$p" "$n")" "$(ratio "$p" "$d")" \
        "$(med "${thread_cpu[proxy.$s.$mode.$conns]}")" "$(med "${host_cpu[proxy.$s.$mode.$conns]}")" \
        "${bad[direct.$s.$mode.$conns]}" "${bad[nginx.$s.$mode.$conns]}" "${bad[proxy.$s.$mode.$conns]}"
    done
  done
done
echo "time to first byte, ms (median of $ttfb_requests sequential curl requests, then of the rounds):"
for s in "${sizes[@]}"; do
  for mode in close keep; do
    d=$(med "${ttfb[direct.$s.$mode]}"); n=$(med "${ttfb[nginx.$s.$mode]}"); p=$(med "${ttfb[proxy.$s.$mode]}")
    [ "$mode" = close ] && label="new connection" || label="kept alive"
    printf '  %-4s %-15s direct %s  nginx %s  proxy %s  proxy/nginx %s\n' "$s" "$label" \
      "$(ms "$d")" "$(ms "$n")" "$(ms "$p")" "$(ratio "$p" "$n")"
  done
done
cpu1k=$(med "${thread_cpu[proxy.1k.close.16]}")
echo "targets (1 KiB):"
echo "  network-thread CPU per request (16 connections, close): $(awk -v v="$cpu1k" 'BEGIN { printf "%.4f", v }') ms," \
  "ratio to 0.1 ms: $(ratio "$cpu1k" 0.1) (at most 1)"
for mode in close keep; do
  echo "  requests/s over 16 connections ($mode), proxy / nginx proxy_pass:" \
    "$(ratio "$(med "${rate[proxy.1k.$mode.16]}")" "$(med "${rate[nginx.1k.$mode.16]}")") (at least 0.5)"
done
for mode in close keep; do
  echo "  TTFB ($mode), proxy / nginx proxy_pass:" \
    "$(ratio "$(med "${ttfb[proxy.1k.$mode]}")" "$(med "${ttfb[nginx.1k.$mode]}")") (at most 2)"
done
echo "like for like: nginx proxy_pass closing every client connection after one answer" \
  "(keepalive_timeout 0; 5 idle upstream connections kept, HTTP/1.1), as the proxy does"
echo "requests/s:"
printf '  %-4s %-10s %5s  %12s %12s  %9s\n' size client conns "nginx close" proxy "px/ngx-cl"
for s in "${sizes[@]}"; do
  for mode in close keep; do
    for conns in 1 16; do
      c=$(med "${rate[nginxc.$s.$mode.$conns]}"); p=$(med "${rate[proxy.$s.$mode.$conns]}")
      [ "$mode" = close ] && label="close" || label="keep-alive"
      printf '  %-4s %-10s %5s  %12.0f %12.0f  %9s  errors %d\n' "$s" "$label" "$conns" "$c" "$p" \
        "$(ratio "$p" "$c")" "${bad[nginxc.$s.$mode.$conns]}"
    done
  done
done
echo "CPU ms per request, user + system (/proc stat utime and stime, clock ticks of 1/$tick_hz s):" \
  "the proxy's network thread, each nginx proxy's process"
printf '  %-4s %-10s %5s  %-19s %-19s %-19s\n' size client conns "nginx keep-alive" "nginx close" "proxy net-thread"
for s in "${sizes[@]}"; do
  for mode in close keep; do
    for conns in 1 16; do
      [ "$mode" = close ] && label="close" || label="keep-alive"
      cells=()
      for road in nginx nginxc proxy; do
        cells+=("$(printf '%.4f + %.4f' "$(med "${user_cpu[$road.$s.$mode.$conns]}")" "$(med "${sys_cpu[$road.$s.$mode.$conns]}")")")
      done
      printf '  %-4s %-10s %5s  %-19s %-19s %-19s\n' "$s" "$label" "$conns" "${cells[@]}"
    done
  done
done
echo "time to first byte, ms, nginx closing:"
for s in "${sizes[@]}"; do
  for mode in close keep; do
    c=$(med "${ttfb[nginxc.$s.$mode]}"); p=$(med "${ttfb[proxy.$s.$mode]}")
    [ "$mode" = close ] && label="new connection" || label="kept alive"
    printf '  %-4s %-15s nginx close %s  proxy %s  proxy/nginx-close %s\n' "$s" "$label" "$(ms "$c")" "$(ms "$p")" "$(ratio "$p" "$c")"
  done
done
echo "like-for-like ratios (1 KiB):"
for mode in close keep; do
  echo "  requests/s over 16 connections ($mode), proxy / nginx closing:" \
    "$(ratio "$(med "${rate[proxy.1k.$mode.16]}")" "$(med "${rate[nginxc.1k.$mode.16]}")")"
done
echo "  network-thread CPU per request (16 connections, close), proxy / nginx closing's process:" \
  "$(ratio "$(awk -v a="$(med "${user_cpu[proxy.1k.close.16]}")" -v b="$(med "${sys_cpu[proxy.1k.close.16]}")" 'BEGIN { print a + b }')" \
           "$(awk -v a="$(med "${user_cpu[nginxc.1k.close.16]}")" -v b="$(med "${sys_cpu[nginxc.1k.close.16]}")" 'BEGIN { print a + b }')")"
