#!/usr/bin/env bash
# Bulk download through the local proxy against curl reading the same file
# straight from nginx, all on loopback and in one run:
#   - throughput (MB/s) and the ratio proxy / direct, over https (the
#     installer's road: nginx with a test CA made here) and over plain http;
#   - CPU seconds per GiB of the proxy process (utime + stime of the C host,
#     which runs the library) against curl's own for the direct download;
#   - time to first byte of a cold range starting at 90 % of the file
#     (a task id the proxy has not seen), through the proxy and direct;
#   - peak RSS (VmHWM) of a fresh proxy process while a rate-limited reader
#     takes a range of the whole file for a few seconds.
# Each figure is the median of several runs; nothing passes or fails on time.
#
# usage: bench/proxy_throughput_bench.sh [build dir] [runs] [file MiB] [slow seconds]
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
tick=$(getconf CLK_TCK)

host_bin=$build/bin/quendix_proxy_c_host
lib=$build/bin/libquendix.so
[ -x "$host_bin" ] && [ -f "$lib" ] || { echo "build quendix and quendix_proxy_c_host in $build" >&2; exit 1; }

scratch=$(mktemp -d /tmp/proxy_throughput.XXXXXX)
nginx_pid=
host_pid=
slow_pid=
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$here/bench_lib.sh"

make_test_ca "$scratch"
ca=$scratch/ca.pem

mkdir -p "$scratch/www" "$scratch/tmp"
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

# The library through its C host, which trusts the test CA only.
start_host() {
  coproc HOST { SSL_CERT_FILE=$ca exec "$host_bin" "$lib" 2>/dev/null; }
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
host_cpu_ticks() { awk '{print $14 + $15}' "/proc/$host_pid/stat"; }

# curl writes "<bytes> <bytes/s> <ttfb s>" on stdout and, through bash's time,
# "<user s> <sys s>" to curl_time once it has exited (read it only after the
# command substitution returned).
TIMEFORMAT='%U %S'
fetch() {  # curl options... url
  { time curl -sS -o /dev/null -w '%{size_download} %{speed_download} %{time_starttransfer}\n' \
      --cacert "$ca" "$@" 2>&3; } 3>&2 2>"$scratch/curl_time"
}
curl_cpu() { awk '{print $1 + $2}' "$scratch/curl_time"; }

start_host
proxy_https=$(proxied "$https_url")
proxy_http=$(proxied "$http_url")

# The proxy must hand back the file's exact bytes before its speed counts.
curl -sS "$proxy_https" | cmp -s - "$scratch/www/big.bin" ||
  { echo "proxy answer differs from the file" >&2; exit 1; }
# Warm the page cache and the connection pool alike for both roads.
fetch "$https_url" > /dev/null
fetch "$proxy_http" > /dev/null

declare -a d_https p_https d_http p_http p_cpu c_cpu pc_cpu
for i in $(seq "$runs"); do
  read -r bytes speed _ <<< "$(fetch "$https_url")"
  [ "$bytes" = "$file_bytes" ] || { echo "direct https got $bytes bytes" >&2; exit 1; }
  d_https+=("$speed")
  c_cpu+=("$(curl_cpu)")

  before=$(host_cpu_ticks)
  read -r bytes speed _ <<< "$(fetch "$proxy_https")"
  after=$(host_cpu_ticks)
  [ "$bytes" = "$file_bytes" ] || { echo "proxy https got $bytes bytes" >&2; exit 1; }
  p_https+=("$speed")
  p_cpu+=("$(awk -v t=$((after - before)) -v k="$tick" 'BEGIN {print t / k}')")
  pc_cpu+=("$(curl_cpu)")

  read -r bytes speed _ <<< "$(fetch "$http_url")"
  [ "$bytes" = "$file_bytes" ] || { echo "direct http got $bytes bytes" >&2; exit 1; }
  d_http+=("$speed")
  read -r bytes speed _ <<< "$(fetch "$proxy_http")"
  [ "$bytes" = "$file_bytes" ] || { echo "proxy http got $bytes bytes" >&2; exit 1; }
  p_http+=("$speed")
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

dh=$(median "${d_https[@]}"); ph=$(median "${p_https[@]}")
dp=$(median "${d_http[@]}"); pp=$(median "${p_http[@]}")
pc=$(median "${p_cpu[@]}"); cc=$(median "${c_cpu[@]}"); pcc=$(median "${pc_cpu[@]}")
dt=$(median "${d_ttfb[@]}"); pt=$(median "${p_ttfb[@]}")

echo "file: $file_mib MiB from nginx on loopback; medians of $runs runs"
echo "https direct:        $(mb "$dh") MB/s"
echo "https through proxy: $(mb "$ph") MB/s"
echo "ratio proxy/direct (https): $(ratio "$ph" "$dh")"
echo "http direct:         $(mb "$dp") MB/s"
echo "http through proxy:  $(mb "$pp") MB/s"
echo "ratio proxy/direct (http):  $(ratio "$pp" "$dp")"
echo "proxy CPU s/GiB (https):          $(per_gib "$pc")"
echo "curl CPU s/GiB (https direct):    $(per_gib "$cc")"
echo "curl CPU s/GiB (through proxy):   $(per_gib "$pcc")"
echo "ratio proxy CPU / direct curl CPU: $(ratio "$pc" "$cc")"
echo "TTFB cold range at 90 %: proxy $(ms "$pt") ms, direct $(ms "$dt") ms, ratio $(ratio "$pt" "$dt")"
echo "slow reader ($slow_rate/s, ${slow_seconds} s): proxy VmHWM $((peak_kib / 1024)) MiB," \
  "idle $((base_kib / 1024)) MiB, growth $(((peak_kib - base_kib) / 1024)) MiB"
