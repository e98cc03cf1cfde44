#!/usr/bin/env bash
# The download task (zqtt=4) and the mixed task without peers (zqtt=6)
# against curl straight from nginx and `aria2c -x4 -s4` from the same nginx,
# all in one run:
#   - loopback throughput (MB/s) and the ratios task / curl, task / aria2c;
#   - CPU seconds per GiB of the proxy process (the C host running the
#     library) against curl's own for the direct download;
#   - time to first byte of a cold range at 90 % of the file, per task;
#   - peak RSS (VmHWM) of a fresh proxy under a 2 MB/s reader (zqtt=4);
#   - through a 100 Mbit/s tbf veth link to nginx in a namespace of its own:
#     each task / curl.
# Each loopback figure is the median of several runs; nothing passes or
# fails on time. Run as root (the link leg makes a network namespace).
#
# usage: bench/guru_down_bench.sh [build dir] [runs] [file MiB] [link file MiB]
# The library comes from <build dir>/bin (libquendix.so, quendix_proxy_c_host).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-3}
file_mib=${3:-1024}
link_mib=${4:-48}
slow_seconds=5
file_bytes=$((file_mib * 1048576))
gib=1073741824
tick=$(getconf CLK_TCK)

host_bin=$build/bin/quendix_proxy_c_host
lib=$build/bin/libquendix.so
[ -x "$host_bin" ] && [ -f "$lib" ] || { echo "build quendix and quendix_proxy_c_host in $build" >&2; exit 1; }
command -v aria2c > /dev/null || { echo "aria2c missing (scripts/setup installs aria2)" >&2; exit 1; }

scratch=$(mktemp -d /tmp/guru_down_bench.XXXXXX)
ns=gdb$$
nginx_pid=
link_nginx_pid=
host_pid=
slow_pid=
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$link_nginx_pid" ] && kill "$link_nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip link del "v$ns" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$here/bench_lib.sh"
mb() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1e6 }'; }
per_gib() { awk -v v="$1" -v b="$2" -v g="$gib" 'BEGIN { printf "%.3f", v * g / b }'; }
ms() { awk -v v="$1" 'BEGIN { printf "%.2f", v * 1000 }'; }
now() { date +%s.%N; }

nginx_conf() {  # listen address, root, name -> config on stdout
  cat <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $scratch/nginx-$3.pid;
error_log stderr;
events { worker_connections 256; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
  server { listen $1; root $2; }
}
CONF
}

mkdir -p "$scratch/www" "$scratch/tmp"
head -c "$file_bytes" /dev/urandom > "$scratch/www/big.bin"
head -c $((link_mib * 1048576)) /dev/urandom > "$scratch/www/link.bin"
chmod -R a+rX "$scratch"

port=$(free_port)
nginx_conf "127.0.0.1:$port" "$scratch/www" lo > "$scratch/nginx.conf"
nginx -p "$scratch" -c "$scratch/nginx.conf" 2> "$scratch/nginx.err" &
nginx_pid=$!
url=http://127.0.0.1:$port/big.bin
for _ in $(seq 50); do curl -s -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done

start_host() {
  coproc HOST { exec "$host_bin" "$lib" 2>/dev/null; }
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
proxied() {  # origin url, zqtt -> proxy url
  local r
  r=$(ask "rewrite 2 $1")
  case "$r" in "rewrite 0 http://127.0.0.1:"*) echo "${r#rewrite 0 }&zqtt=$2" ;;
    *) echo "rewrite failed: $r" >&2; exit 1 ;; esac
}
host_cpu_ticks() { awk '{print $14 + $15}' "/proc/$host_pid/stat"; }

TIMEFORMAT='%U %S'
fetch() {  # curl options... url -> "<bytes> <bytes/s> <ttfb s>"
  { time curl -sS -o /dev/null -w '%{size_download} %{speed_download} %{time_starttransfer}\n' \
      "$@" 2>&3; } 3>&2 2>"$scratch/curl_time"
}
curl_cpu() { awk '{print $1 + $2}' "$scratch/curl_time"; }
aria() {  # url bytes -> bytes/s
  rm -f "$scratch/aria.bin"
  local t0 t1
  t0=$(now)
  aria2c -q -x4 -s4 -k1M --file-allocation=none --allow-overwrite=true -d "$scratch" -o aria.bin "$1"
  t1=$(now)
  awk -v b="$2" -v a="$t0" -v c="$t1" 'BEGIN { printf "%.0f", b / (c - a) }'
}

start_host
p4=$(proxied "$url" 4)
p6=$(proxied "$url" 6)
for u in "$p4" "$p6"; do
  curl -sS "$u" | cmp -s - "$scratch/www/big.bin" || { echo "proxy answer differs ($u)" >&2; exit 1; }
done
fetch "$url" > /dev/null

declare -a d_s a_s s4 s6 cpu4 cpu6 c_cpu
for i in $(seq "$runs"); do
  read -r bytes speed _ <<< "$(fetch "$url")"
  [ "$bytes" = "$file_bytes" ] || { echo "direct got $bytes bytes" >&2; exit 1; }
  d_s+=("$speed"); c_cpu+=("$(curl_cpu)")
  a_s+=("$(aria "$url" "$file_bytes")")
  for t in 4 6; do
    u=$p4; [ "$t" = 6 ] && u=$p6
    before=$(host_cpu_ticks)
    read -r bytes speed _ <<< "$(fetch "$u")"
    after=$(host_cpu_ticks)
    [ "$bytes" = "$file_bytes" ] || { echo "zqtt=$t got $bytes bytes" >&2; exit 1; }
    cpu=$(awk -v t=$((after - before)) -v k="$tick" 'BEGIN {print t / k}')
    if [ "$t" = 4 ]; then s4+=("$speed"); cpu4+=("$cpu"); else s6+=("$speed"); cpu6+=("$cpu"); fi
  done
done

cold_start=$((file_bytes / 10 * 9))
cold_end=$((cold_start + 1048575))
declare -a d_ttfb t4 t6
for i in $(seq "$runs"); do
  read -r _ _ ttfb <<< "$(fetch -r "$cold_start-$cold_end" "$url?cold=$i")"; d_ttfb+=("$ttfb")
  read -r _ _ ttfb <<< "$(fetch -r "$cold_start-$cold_end" "$(proxied "$url?cold=$i" 4)")"; t4+=("$ttfb")
  read -r _ _ ttfb <<< "$(fetch -r "$cold_start-$cold_end" "$(proxied "$url?cold6=$i" 6)")"; t6+=("$ttfb")
done
stop_host

start_host
slow_url=$(proxied "$url?slow=1" 4)
base_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$host_pid/status")
curl -s -o /dev/null --limit-rate 2M "$slow_url" &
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

# The link leg: nginx in a namespace behind a 100 Mbit/s tbf veth.
link_line="link leg skipped (needs root and ip netns)"
if ip netns add "$ns" 2>/dev/null; then
  ip link add "v$ns" type veth peer name "p$ns"
  ip link set "p$ns" netns "$ns"
  ip addr add 10.77.0.1/30 dev "v$ns"
  ip link set "v$ns" up
  ip -n "$ns" addr add 10.77.0.2/30 dev "p$ns"
  ip -n "$ns" link set "p$ns" up
  ip -n "$ns" link set lo up
  tc qdisc add dev "v$ns" root tbf rate 100mbit burst 64kb latency 50ms
  ip netns exec "$ns" tc qdisc add dev "p$ns" root tbf rate 100mbit burst 64kb latency 50ms
  nginx_conf "10.77.0.2:80" "$scratch/www" link > "$scratch/nginx-link.conf"
  ip netns exec "$ns" nginx -p "$scratch" -c "$scratch/nginx-link.conf" 2> "$scratch/nginx-link.err" &
  link_nginx_pid=$!
  link_url=http://10.77.0.2/link.bin
  for _ in $(seq 50); do curl -s -o /dev/null -r 0-0 "$link_url" && break; sleep 0.1; done
  link_bytes=$((link_mib * 1048576))
  start_host
  read -r _ ld _ <<< "$(fetch "$link_url")"
  read -r lb4 l4 _ <<< "$(fetch "$(proxied "$link_url" 4)")"
  read -r lb6 l6 _ <<< "$(fetch "$(proxied "$link_url" 6)")"
  stop_host
  [ "$lb4" = "$link_bytes" ] && [ "$lb6" = "$link_bytes" ] || echo "link leg: short download" >&2
  link_line="100 Mbit/s tbf link ($link_mib MiB): curl $(mb "$ld") MB/s, zqtt=4 $(mb "$l4") MB/s (ratio $(ratio "$l4" "$ld")), zqtt=6 $(mb "$l6") MB/s (ratio $(ratio "$l6" "$ld"))"
fi

d=$(median "${d_s[@]}"); a=$(median "${a_s[@]}")
m4=$(median "${s4[@]}"); m6=$(median "${s6[@]}")
echo "file: $file_mib MiB from nginx on loopback (http); medians of $runs runs"
echo "curl direct: $(mb "$d") MB/s; aria2c -x4 -s4 direct: $(mb "$a") MB/s"
echo "zqtt=4: $(mb "$m4") MB/s, ratio to curl $(ratio "$m4" "$d"), to aria2c $(ratio "$m4" "$a")"
echo "zqtt=6: $(mb "$m6") MB/s, ratio to curl $(ratio "$m6" "$d"), to aria2c $(ratio "$m6" "$a")"
echo "CPU s/GiB: proxy zqtt=4 $(per_gib "$(median "${cpu4[@]}")" "$file_bytes"), zqtt=6 $(per_gib "$(median "${cpu6[@]}")" "$file_bytes"), curl direct $(per_gib "$(median "${c_cpu[@]}")" "$file_bytes")"
echo "TTFB cold range at 90 %: zqtt=4 $(ms "$(median "${t4[@]}")") ms, zqtt=6 $(ms "$(median "${t6[@]}")") ms, direct $(ms "$(median "${d_ttfb[@]}")") ms"
echo "2 MB/s reader (zqtt=4, ${slow_seconds} s): VmHWM $((peak_kib / 1024)) MiB, idle $((base_kib / 1024)) MiB, growth $(((peak_kib - base_kib) / 1024)) MiB"
echo "$link_line"
