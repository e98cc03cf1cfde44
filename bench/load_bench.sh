#!/usr/bin/env bash
# Many concurrent distinct downloads through the local proxy from an https
# (or plain http) nginx origin, as a host with many downloads would start them: one C host
# loading the library, every download at once, each on a fresh library.
# Two loads: 1000 files of 1 MiB and 200 files of 16 MiB, each in bursts on
# the same host (the first on a freshly opened library). Per burst:
#   - byte-exact downloads (200, the file's size and hash), 302 answers,
#     other answers and failed connections;
#   - origin fetches per file (nginx's access log): files fetched once, the
#     most fetches of one file, origin bytes over file bytes;
#   - peak RSS (VmHWM, reset before each burst) and the RSS 10 s after the
#     last download ended, against the idle RSS after open.
# A third load, "stalled": 2000 players that read nothing over 200 files of
# 8 MiB (10 a file), arriving one every 10 ms round-robin (a player of every
# file, then the next) and file by file (every player of a file, then the
# next file), each order on a freshly opened library: the RSS once it
# settles and its peak, against the idle RSS. The held bytes have one bound
# whatever the order (README); a bound that depended on the order shows here
# as two different figures.
# Nothing passes or fails on time. Runs in a private network namespace when
# started as root, so no outside service answers the library.
#
# usage: bench/load_bench.sh [build dir] [bursts] [loads]
#   loads: any of "small", "large", "stalled" (default "small large stalled")
# LOAD_BENCH_ORIGIN=http serves the files over plain http instead of https
# (the origin's TLS state and libssl's buffers then leave the figures).
# LOAD_BENCH_HOST_LOG names a file for the host's stderr (the library's log,
# at level LOAD_BENCH_LOG_LEVEL, default 3).
# The library comes from <build dir>/bin (libquendix.so, quendix_proxy_c_host).
set -euo pipefail

if [ "$(id -u)" = 0 ] && [ -z "${ZQ_LOAD_BENCH_NS:-}" ]; then
  export ZQ_LOAD_BENCH_NS=1
  exec unshare -n sh -c 'ip link set lo up; exec "$0" "$@"' "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bursts=${2:-2}
loads=${3:-small large stalled}
origin=${LOAD_BENCH_ORIGIN:-https}
case "$origin" in https) listen_ssl=" ssl" ;; http) listen_ssl= ;;
  *) echo "LOAD_BENCH_ORIGIN is http or https" >&2; exit 2 ;; esac
settle_seconds=10

host_bin=$build/bin/quendix_proxy_c_host
lib=$build/bin/libquendix.so
[ -x "$host_bin" ] && [ -f "$lib" ] || { echo "build quendix and quendix_proxy_c_host in $build" >&2; exit 1; }
ulimit -n 8192

scratch=$(mktemp -d /tmp/load_bench.XXXXXX)
nginx_pid=
host_pid=
stall_pid=
cleanup() {
  [ -n "$stall_pid" ] && kill "$stall_pid" 2>/dev/null || true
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
chmod a+rx "$scratch" "$scratch/www"  # nginx's workers read the files as another user

port=$(free_port)
cat > "$scratch/nginx.conf" <<CONF
worker_processes 2;
daemon off;
master_process on;
pid $scratch/nginx.pid;
error_log $scratch/error.log;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  log_format fetch '\$uri \$status \$body_bytes_sent';
  access_log $scratch/access.log fetch;
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path $scratch/tmp;
  proxy_temp_path $scratch/tmp;
  fastcgi_temp_path $scratch/tmp;
  uwsgi_temp_path $scratch/tmp;
  scgi_temp_path $scratch/tmp;
  server {
    listen 127.0.0.1:$port$listen_ssl;
    ssl_certificate $scratch/srv.pem;
    ssl_certificate_key $scratch/srv.key;
    root $scratch/www;
  }
}
CONF
: > "$scratch/access.log"
nginx -p "$scratch" -c "$scratch/nginx.conf" -e "$scratch/error.log" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null --cacert "$ca" "$origin://127.0.0.1:$port/" && break; sleep 0.1; done

start_host() {
  coproc HOST { SSL_CERT_FILE=$ca exec "$host_bin" "$lib" 2>"${LOAD_BENCH_HOST_LOG:-/dev/null}"; }
  host_pid=$HOST_PID
  [ -z "${LOAD_BENCH_HOST_LOG:-}" ] || ask "log ${LOAD_BENCH_LOG_LEVEL:-3}" > /dev/null
  [ "$(ask open)" = "open 0" ] || { echo "zq_open_sdk failed" >&2; exit 1; }
}
stop_host() {
  ask close > /dev/null || true
  exec {HOST[1]}>&-
  wait "$host_pid" 2>/dev/null || true
  host_pid=
}
ask() { echo "$1" >&"${HOST[1]}"; local answer; read -r -t 20 answer <&"${HOST[0]}"; echo "$answer"; }
kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$host_pid/status"; }

# name count MiB: writes count distinct files of MiB each and their list
# "<origin url> <sha256> <size>".
make_files() {
  python3 - "$scratch/www" "$1" "$2" "$3" "$origin://127.0.0.1:$port" > "$scratch/$1.origin" <<'PY'
import hashlib, os, random, sys
root, name, count, mib, base = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
for i in range(count):
    rng = random.Random(f"{name}-{i}")
    h = hashlib.sha256()
    with open(os.path.join(root, f"{name}-{i}.bin"), "wb") as f:
        for _ in range(mib):
            block = rng.randbytes(1 << 20)
            h.update(block)
            f.write(block)
    os.chmod(os.path.join(root, f"{name}-{i}.bin"), 0o644)
    print(f"{base}/{name}-{i}.bin {h.hexdigest()} {mib << 20}")
PY
}

# name: the host's proxy URL of each line of name.origin, into name.proxy
rewrite_urls() {
  local name=$1 url rest r
  : > "$scratch/$name.proxy"
  while read -r url rest; do
    r=$(ask "rewrite 2 $url")
    case "$r" in "rewrite 0 "*) echo "${r#rewrite 0 } $rest" >> "$scratch/$name.proxy" ;;
      *) echo "rewrite failed: $r" >&2; exit 1 ;; esac
  done < "$scratch/$name.origin"
}

# name count MiB
run_load() {
  local name=$1 count=$2 mib=$3
  make_files "$name" "$count" "$mib"
  start_host
  rewrite_urls "$name"
  sleep 1
  local idle_kib
  idle_kib=$(kib VmRSS)
  echo "$count x $mib MiB, idle RSS $((idle_kib / 1024)) MiB"
  for b in $(seq "$bursts"); do
    local log_lines summary peak_kib settled_kib
    log_lines=$(wc -l < "$scratch/access.log")
    echo 5 > "/proc/$host_pid/clear_refs"  # restart VmHWM for this burst
    summary=$(python3 "$here/load_client.py" "$scratch/$name.proxy")
    peak_kib=$(kib VmHWM)
    sleep "$settle_seconds"
    settled_kib=$(kib VmRSS)
    local fetches
    fetches=$(tail -n "+$((log_lines + 1))" "$scratch/access.log" | awk -v pre="/$name-" -v size=$((mib << 20)) -v n="$count" '
      index($1, pre) == 1 { f[$1]++; bytes += $3 }
      END {
        once = 0; most = 0
        for (k in f) { if (f[k] == 1) once++; if (f[k] > most) most = f[k] }
        total = 0; for (k in f) total += f[k]
        printf "origin fetches %d for %d files (fetched once %d, most %d), origin bytes / file bytes %.2f",
          total, n, once, most, bytes / (n * size) }')
    echo "  burst $b: $summary"
    echo "  burst $b: $fetches"
    echo "  burst $b: peak RSS $((peak_kib / 1024)) MiB, RSS ${settle_seconds} s after $((settled_kib / 1024)) MiB" \
      "(idle $((idle_kib / 1024)) MiB, settled - idle $(((settled_kib - idle_kib) / 1024)) MiB)"
  done
  stop_host
  rm -f "$scratch/www/$name"-*.bin
}

# name count MiB players-per-file pace-ms: each arrival order on a fresh host.
run_stalled() {
  local name=$1 count=$2 mib=$3 per_file=$4 pace_ms=$5
  make_files "$name" "$count" "$mib"
  echo "$count x $mib MiB, $per_file players a file that read nothing, one every $pace_ms ms"
  local order
  for order in rr fbf; do
    start_host
    rewrite_urls "$name"
    sleep 1
    local idle_kib
    idle_kib=$(kib VmRSS)
    echo 5 > "/proc/$host_pid/clear_refs"
    rm -f "$scratch/stall.in"
    mkfifo "$scratch/stall.in"
    python3 "$here/stall_client.py" "$scratch/$name.proxy" "$order" "$per_file" "$pace_ms" \
      < "$scratch/stall.in" > "$scratch/stall.out" 2> "$scratch/stall.err" &
    stall_pid=$!
    local stall_in
    exec {stall_in}> "$scratch/stall.in"
    local waited=0
    until grep -q '^ready' "$scratch/stall.out"; do
      sleep 1
      waited=$((waited + 1))
      [ "$waited" -lt 600 ] || { echo "players not ready" >&2; cat "$scratch/stall.err" >&2; exit 1; }
    done
    # Settled: the RSS moved less than 1 MiB over two seconds (at most 60 s).
    local before now i
    before=$(kib VmRSS)
    for i in $(seq 30); do
      sleep 2
      now=$(kib VmRSS)
      [ $((now > before ? now - before : before - now)) -lt 1024 ] && break
      before=$now
    done
    local peak_kib
    peak_kib=$(kib VmHWM)
    echo "  $order: $(cat "$scratch/stall.out") (players opened, failed):" \
      "RSS $((now / 1024)) MiB, peak $((peak_kib / 1024)) MiB, idle $((idle_kib / 1024)) MiB," \
      "settled - idle $(((now - idle_kib) / 1024)) MiB"
    exec {stall_in}>&-
    wait "$stall_pid" 2>/dev/null || true
    stall_pid=
    stop_host
  done
  rm -f "$scratch/www/$name"-*.bin
}

for load in $loads; do
  case "$load" in
    small) run_load small 1000 1 ;;
    large) run_load large 200 16 ;;
    stalled) run_stalled stalled 200 8 10 10 ;;
    *) echo "unknown load $load" >&2; exit 2 ;;
  esac
done
