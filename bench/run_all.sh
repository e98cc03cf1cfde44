#!/usr/bin/env bash
# Runs every benchmark of bench/ and prints the README's Performance table
# for the commit it ran on (bench/bench_table.py reads the logs).
#   - builds the benchmarks in build-bench/ (RelWithDebInfo, Ninja, ccache
#     when present);
#   - runs each one pinned to the chosen CPUs (taskset) under a timeout; one
#     that needs the network gets a loopback-only network namespace of its
#     own, one that makes its own namespaces runs as it is;
#   - logs each run to build-bench/bench-logs/<name>.<run>.log with the
#     machine's load (uptime) before and after; runs of one benchmark are
#     spread over the whole pass (run 1 of every benchmark, then run 2, ...);
#   - a benchmark whose tool is missing is skipped with a note in the table.
# Runs as root (namespaces, tc, mount namespaces).
#
# usage: bench/run_all.sh [-r runs] [-c cpus] [-j runners] [-t secs] [-n] [-l] [-T] [name|glob ...]
#   -r N     runs of each benchmark (default 3)
#   -c CPUS  CPU list for taskset (default 0,1); with -j N, split into N
#            disjoint pairs (default 0..2N-1)
#   -j N     N runners at once, each on its own pair of cores
#   -t SECS  timeout of one run (default: each benchmark's own, see -l)
#   -n       skip the build
#   -l       list the benchmarks and exit
#   -T       print the table from the existing logs, run nothing
#   names    benchmark names or globs (e.g. 'zqp_*' 'load_bench.sh*')
set -euo pipefail

# Debian's python3 and tools, as the tests use, whatever a user's PATH puts
# first: a wrapper that starts a shell per call costs the helper services
# their start and the figures their quiet.
export PATH="/usr/bin:/bin:$PATH"

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build-bench
logs=$build/bench-logs

# name | net | typical minutes of one run | timeout s | tools | environment
#   net: "-" none, "ns" a loopback-only namespace made here, "own" the
#   benchmark makes its namespaces itself. Minutes are estimates from the
#   benchmarks' sizes on the 8-core development machine.
# Tools: a missing one skips the benchmark; tool:package names the Debian
# package when it differs.
benchmarks() {
  cat <<'EOF'
logger_bench               -    0.3   300  -
byte_buffer_bench          -    0.2   300  -
codec_bench                -    0.5   300  -
tcp_bench                  ns   0.5   300  -
stream_rate_bench          ns   0.2   300  -
trovane_download_bench     ns   1     600  nginx:nginx-light,curl,openssl
trovane_verify_bench       -    0.5   600  sha256sum:coreutils
quendix_open_bench         ns   0.3   300  -
http_client_bench          ns   2     900  nginx:nginx-light,curl,openssl
private_frame_bench        ns   0.2   300  -
config_apply_bench         -    0.3   300  -
report_bench               ns   1     600  python3
proxy_throughput_bench.sh  ns   4     1800 nginx:nginx-light,curl,openssl,cc:build-essential
proxy_dispatch_bench.sh    own  1     600  nginx:nginx-light,curl,wrk
proxy_small_request_bench.sh own 4    1800 nginx:nginx-light,curl,wrk
proxy_request_profile.sh   own  2     1200 nginx:nginx-light,curl,valgrind
head_latency_bench.sh      ns   1     600  nginx:nginx-light,curl,python3
guru_play_seek_bench.sh    ns   1.5   900  nginx:nginx-light,curl,ffmpeg,openssl,python3
guru_down_bench.sh         ns   3     1800 nginx:nginx-light,curl,aria2c:aria2,tc:iproute2
stream_session_bench       ns   8     2400 nginx:nginx-light,curl,ffmpeg,python3
stream_parse_bench         -    0.2   300  -
edge_multi_bench           own  3     1800 nginx:nginx-light,aria2c:aria2,tc:iproute2
pure_task_peer_bench       ns   3     1800 nginx:nginx-light,curl,python3
mdrip_bench                own  3     1800 nginx:nginx-light,aria2c:aria2,curl,python3
load_bench.sh              own  6     2400 nginx:nginx-light,curl,python3
load_bench.sh@http         own  6     2400 nginx:nginx-light,curl,python3 LOAD_BENCH_ORIGIN=http
drip_framing_bench         ns   1     900  -
river_bench                own  3     1800 nginx:nginx-light,curl,python3
fcp_bench                  -    0.3   300  -
outside_document_bench     -    2     900  -
raptorq_decode_bench       -    1     600  node:nodejs
raptor_pool_bench          -    0.5   600  -
zqp_receive_bench          ns   0.5   600  -
zqp_session_bench          ns   1     600  python3
zqp_reliable_bench         ns   6     2400 iperf3
console_stream_bench       ns   0.3   300  -
trovane_a11y_bench.sh      -    1     600  Xvfb:xvfb,dbus-run-session:dbus,python3
EOF
}

runs=3 cpus="" jobs=1 timeout_s="" build_it=1 list=0 table_only=0
while getopts "r:c:j:t:nlTh" opt; do
  case "$opt" in
    r) runs=$OPTARG ;; c) cpus=$OPTARG ;; j) jobs=$OPTARG ;; t) timeout_s=$OPTARG ;;
    n) build_it=0 ;; l) list=1 ;; T) table_only=1 ;;
    *) sed -n '/^# usage/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# The chosen entries, in table order.
selected=$(benchmarks | awk -v pats="$*" '
  BEGIN { n = split(pats, p, " ") }
  { if (n == 0) { print; next }
    for (i = 1; i <= n; i++) {
      g = p[i]; gsub(/[.+^$()|{}]/, "\\\\&", g); gsub(/\*/, ".*", g); gsub(/\?/, ".", g)
      if ($1 ~ "^" g "$") { print; next } } }')
[ -n "$selected" ] || { echo "run_all: no benchmark matches: $*" >&2; exit 2; }

if [ "$list" = 1 ]; then
  printf '%-30s %-4s %7s %8s  %s\n' name net minutes timeout "tools / environment"
  echo "$selected" | awk '{ printf "%-30s %-4s %7s %8s  %s %s\n", $1, $2, $3, $4, $5, $6 }'
  echo "$selected" | awk -v r="$runs" '{ m += $3 } END { printf "about %.0f minutes for %d runs each on one runner (an estimate)\n", m * r, r }'
  exit 0
fi
if [ "$table_only" = 1 ]; then
  exec python3 "$here/bench_table.py" "$logs"
fi

[[ $runs =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ ]] || { echo "run_all: -r and -j take a count" >&2; exit 2; }
[ "$(id -u)" = 0 ] || echo "run_all: not root: the benchmarks that make namespaces will fail" >&2

if [ "$build_it" = 1 ]; then
  launcher=()
  if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUNAI_BENCH=ON "${launcher[@]}" > /dev/null
  # The benchmarks and what the scripts start: the library, its C host, the
  # seed program, the lab's relay and endpoint, the installer.
  targets=(quendix quendix_proxy_c_host drip_seed lab_delay_relay zqp_endpoint trovane)
  for src in "$here"/*_bench.cpp; do targets+=("$(basename "$src" .cpp)"); done
  # A target that fails to build skips its benchmark ("not built"), so keep going.
  cmake --build "$build" -j "${BUILD_JOBS:-4}" --target "${targets[@]}" -- -k 0 ||
    echo "run_all: some targets did not build; their benchmarks are skipped" >&2
fi

# Core sets: one per runner.
if [ -z "$cpus" ]; then
  cpus=$(seq -s, 0 $((2 * jobs - 1)))
fi
expand_cpus() {  # "0-3,6" -> "0 1 2 3 6"
  local part out=()
  IFS=, read -ra parts <<< "$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then mapfile -t -O "${#out[@]}" out < <(seq "${part%-*}" "${part#*-}"); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -ra pool <<< "$(expand_cpus "$cpus")"
sets=()
if [ "$jobs" -le 1 ]; then
  jobs=1
  sets=("$cpus")
else
  [ "${#pool[@]}" -ge $((2 * jobs)) ] ||
    { echo "run_all: -j $jobs needs $((2 * jobs)) CPUs, -c gives ${#pool[@]}" >&2; exit 2; }
  for ((k = 0; k < jobs; k++)); do sets+=("${pool[2 * k]},${pool[2 * k + 1]}"); done
fi

commit=$(git -C "$root" rev-parse --short HEAD)
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || commit="$commit+dirty"

load1() { awk '{ print $1 }' /proc/loadavg; }

# tool[:package] list -> the first missing one as a note, or nothing.
missing_tool() {
  local need tool pkg
  [ "$1" = "-" ] && return 0
  IFS=, read -ra needs <<< "$1"
  for need in "${needs[@]}"; do
    tool=${need%%:*}
    pkg=${need#*:}
    command -v "$tool" > /dev/null && continue
    if grep -qw -- "$pkg" "$root/scripts/setup"; then
      echo "needs $tool ($pkg; scripts/setup installs it)"
    else
      echo "needs $tool ($pkg; not installed by scripts/setup)"
    fi
    return 0
  done
}

# One run: entry line, run number, cpu set.
run_one() {
  local name net limit tools envs
  read -r name net _ limit tools envs <<< "$1"
  local run=$2 set=$3 log="$logs/$name.$2.log"
  local prog=${name%@*} cmd=()
  [ -n "$timeout_s" ] && limit=$timeout_s
  case "$prog" in
    *.sh) cmd=("$here/$prog" "$build") ;;
    *) cmd=("$build/bin/$prog") ;;
  esac
  {
    echo "# bench: $name"
    echo "# run: $run of $runs"
    echo "# commit: $commit"
    echo "# date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "# cpus: $set"
    echo "# env: ${envs:--}"
    echo "# timeout: $limit"
  } > "$log"
  local why
  why=$(missing_tool "$tools")
  if [ -z "$why" ] && [ ! -x "${cmd[0]}" ]; then why="not built"; fi
  if [ -n "$why" ]; then
    echo "# skipped: $why" >> "$log"
    echo "run_all: $name run $run skipped: $why" >&2
    return 0
  fi
  local wrap=(timeout -k 20 "$limit" taskset -c "$set")
  if [ "$net" = ns ]; then wrap+=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh); fi
  # shellcheck disable=SC2206 # the environment column is space-separated on purpose
  [ -n "$envs" ] && wrap+=(env $envs)
  echo "# command: $(printf '%q ' "${wrap[@]}" "${cmd[@]}")" >> "$log"
  echo "# load before: $(load1) ($(uptime))" >> "$log"
  local t0 rc=0
  t0=$(date +%s)
  echo "run_all: $name run $run on cpus $set (log $log)" >&2
  (cd "$build" && "${wrap[@]}" "${cmd[@]}") < /dev/null >> "$log" 2>&1 || rc=$?
  {
    echo "# exit: $rc$([ "$rc" = 124 ] && echo " (timed out after $limit s)")"
    echo "# seconds: $(($(date +%s) - t0))"
    echo "# load after: $(load1) ($(uptime))"
  } >> "$log"
}

mkdir -p "$logs"
# A new pass replaces the logs of what it runs.
while read -r name _; do rm -f "$logs/$name".*.log; done <<< "$selected"

queue=$(mktemp)
trap 'rm -f "$queue" "$queue.lock"' EXIT
for ((r = 1; r <= runs; r++)); do
  while read -r line; do echo "$r $line"; done <<< "$selected"
done > "$queue"

runner() {  # cpu set: take entries off the queue until it is empty
  local item
  while :; do
    # shellcheck disable=SC2016 # expanded by that shell
    item=$(flock "$queue.lock" sh -c 'head -n 1 "$0"; sed -i 1d "$0"' "$queue")
    [ -n "$item" ] || return 0
    run_one "${item#* }" "${item%% *}" "$1"
  done
}
pids=()
for set in "${sets[@]}"; do
  runner "$set" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

python3 "$here/bench_table.py" "$logs"
