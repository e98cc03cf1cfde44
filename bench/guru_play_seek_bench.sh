#!/usr/bin/env bash
# Seeks through the seekable-play task against the same reads straight from
# nginx (https with a test CA made here), all on loopback and in one run:
#   - time to first byte of a 64 KiB Range at N random offsets on a warm task
#     (one task id, requests one after another), proxy / direct, as medians;
#   - the same for cold tasks (every offset under a task id not seen yet);
#   - wall time of `ffmpeg -ss T -i URL -frames:v 1 -f null -` at several T,
#     proxy / direct, as medians.
# Nothing passes or fails on time; goals: warm TTFB ratio <= 2.0, ffmpeg
# ratio <= 1.5.
#
# usage: bench/guru_play_seek_bench.sh [build dir] [offsets] [media seconds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
offsets=${2:-20}
seconds=${3:-60}

host_bin=$build/bin/quendix_proxy_c_host
lib=$build/bin/libquendix.so
[ -x "$host_bin" ] && [ -f "$lib" ] || { echo "build quendix and quendix_proxy_c_host in $build" >&2; exit 1; }

scratch=$(mktemp -d /tmp/guru_seek.XXXXXX)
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

. "$here/bench_lib.sh"

(
  cd "$scratch"
  key_opts="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  openssl req -x509 $key_opts -keyout ca.key -out ca.pem -days 2 -subj '/CN=Bench Root CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req $key_opts -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1'
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > srv.ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile srv.ext -out srv.pem
) > /dev/null 2>&1
ca=$scratch/ca.pem

mkdir -p "$scratch/www" "$scratch/tmp"
ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
  -t "$seconds" -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  "$scratch/www/m.mp4"
size=$(stat -c %s "$scratch/www/m.mp4")
for i in $(seq "$offsets"); do ln -s m.mp4 "$scratch/www/c$i.mp4"; done

port=$(free_port)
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
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $scratch/srv.pem;
    ssl_certificate_key $scratch/srv.key;
    root $scratch/www;
  }
}
CONF
nginx -p "$scratch" -c "$scratch/nginx.conf" -e "$scratch/error.log" &
nginx_pid=$!
origin=https://127.0.0.1:$port
for _ in $(seq 50); do curl -s -o /dev/null --cacert "$ca" -r 0-0 "$origin/m.mp4" && break; sleep 0.1; done

coproc HOST { SSL_CERT_FILE=$ca exec "$host_bin" "$lib" 2>/dev/null; }
host_pid=$HOST_PID
ask() { echo "$1" >&"${HOST[1]}"; local answer; read -r -t 20 answer <&"${HOST[0]}"; echo "$answer"; }
[ "$(ask open)" = "open 0" ] || { echo "zq_open_sdk failed" >&2; exit 1; }
proxied() {  # origin url -> proxy url, seekable play (mode 1)
  local r
  r=$(ask "rewrite 1 $1")
  case "$r" in "rewrite 0 http://127.0.0.1:"*) echo "${r#rewrite 0 }" ;;
    *) echo "rewrite failed: $r" >&2; exit 1 ;; esac
}
ttfb() { curl -sS -o /dev/null --cacert "$ca" -w '%{time_starttransfer}\n' -r "$1" "$2"; }

warm=$(proxied "$origin/m.mp4")
curl -sS "$warm" | cmp -s - "$scratch/www/m.mp4" || { echo "proxy answer differs from the file" >&2; exit 1; }

# Seeded offsets, the same for both roads.
mapfile -t starts < <(python3 -c "
import random
r = random.Random(7)
for _ in range($offsets): print(r.randrange(0, $size - 65536))")

declare -a d_warm p_warm d_cold p_cold d_ff p_ff
for i in "${!starts[@]}"; do
  s=${starts[$i]}
  range="$s-$((s + 65535))"
  d_warm+=("$(ttfb "$range" "$origin/m.mp4")")
  p_warm+=("$(ttfb "$range" "$warm")")
  d_cold+=("$(ttfb "$range" "$origin/c$((i + 1)).mp4")")
  p_cold+=("$(ttfb "$range" "$(proxied "$origin/c$((i + 1)).mp4")")")
done

TIMEFORMAT='%R'
for t in $(seq 5 $(( (seconds - 5) / 5 )) $((seconds - 5))); do
  d_ff+=("$({ time ffmpeg -v error -ss "$t" -i "$origin/m.mp4" -frames:v 1 -f null - 2>/dev/null; } 2>&1)")
  p_ff+=("$({ time ffmpeg -v error -ss "$t" -i "$warm" -frames:v 1 -f null - 2>/dev/null; } 2>&1)")
done
ask close > /dev/null || true

dw=$(median "${d_warm[@]}"); pw=$(median "${p_warm[@]}")
dc=$(median "${d_cold[@]}"); pc=$(median "${p_cold[@]}")
df=$(median "${d_ff[@]}"); pf=$(median "${p_ff[@]}")
echo "file: $size bytes, $seconds s of media, $offsets offsets"
echo "warm seek TTFB median: proxy ${pw}s direct ${dw}s ratio $(ratio "$pw" "$dw") (goal <= 2.0)"
echo "cold seek TTFB median: proxy ${pc}s direct ${dc}s ratio $(ratio "$pc" "$dc")"
echo "ffmpeg -ss seek wall median: proxy ${pf}s direct ${df}s ratio $(ratio "$pf" "$df") (goal <= 1.5)"
