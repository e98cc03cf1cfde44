#!/usr/bin/env bash
# Runs inside `unshare --mount --net` (see scripts/demo):
#   run_in_namespace.sh probe <work dir>
#       makes the namespace's own mounts and stops: scripts/demo's check,
#       before it builds, that the demo can run here at all
#   run_in_namespace.sh run <repo root> <work dir> <product folder> <build dir> [xvfb]
#       makes the test CA and the server certificate, maps the service names
#       to loopback, starts nginx (package files), the download-info service
#       and the CDN-switch service (configuration drawing the Quendix road for
#       every run, and the report endpoint), checks each of them, runs trovane
#       (on a private Xvfb with "xvfb") and clicks "install" and, on the
#       finished page, "start"; then says which road each file took. A
#       service that does not come up, or a wizard that stops on a failure
#       page, ends the run at once with the reason.
#
# Nothing is created outside the work folder: what Trovane writes under
# /var/lib and /run lands on overlays whose upper layers live on a tmpfs of
# this namespace, and its registry store and logs are bound to the work
# folder.
set -euo pipefail
mode=$1
if [ "$mode" = probe ]; then
  work=$2
else
  root=$2
  work=$3
  product=$4
  bin="$5/bin"
  xvfb=${6:-}
fi

# The namespace's own mounts.
private_mounts() {
  mount --make-rprivate /
  ip link set lo up
  mkdir -p "$work/ns"
  mount -t tmpfs -o mode=0700 demo-ns "$work/ns"
  local dir
  for dir in /var/lib /run; do
    local layer="$work/ns/${dir//\//_}"
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
  done
}

if [ "$mode" = probe ]; then
  private_mounts
  exit 0
fi

tool="$bin/trovane_e2e_tool"
wizard_log="$root/scripts/demo_services/wizard_log.py"
pkg_port=8443
# The X authority file may sit on a mount under /run, which the overlay
# below does not show, or in the home folder, which the next lines replace:
# read it first.
xauth=${XAUTHORITY:-${HOME:-/root}/.Xauthority}
if [ -r "$xauth" ]; then
  cp "$xauth" "$work/xauthority"
  export XAUTHORITY="$work/xauthority"
fi
# What the programs run here keep in a home folder (caches, settings) stays
# in the work folder too.
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config"
export XDG_DATA_HOME="$work/home/.local/share" PYTHONDONTWRITEBYTECODE=1
unset XDG_RUNTIME_DIR
mkdir -p "$HOME"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

private_mounts

if [ -n "$xvfb" ]; then
  # Its socket and lock file go to a /tmp of this namespace's own (unless the
  # clone itself is under /tmp, which that would hide).
  case "$work/" in
    /tmp/*) ;;
    *) mount -t tmpfs -o mode=1777 demo-tmp /tmp ;;
  esac
  n=90
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if [ ! -e "/tmp/.X11-unix/X$n" ]; then
    echo "demo: Xvfb did not start; its own words:" >&2
    sed 's/^/demo:   /' "$work/xvfb.log" >&2
    exit 1
  fi
fi

# Test CA and a certificate for both service names.
pki="$work/pki"
mkdir -p "$pki"
(
  cd "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 \
    -subj /CN=velunai-demo-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=dl.velunai.example 2>/dev/null
  printf 'subjectAltName=DNS:dl.velunai.example,DNS:dl-test.velunai.example,DNS:cdnswitch.velunai.example,DNS:cdnreport.velunai.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
    -extfile ext.cnf 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt ca.pem >bundle.pem
)
# The CDN-switch configuration and report names get loopback addresses of
# their own, so each service listens on 443.
printf '127.0.0.1 localhost dl.velunai.example dl-test.velunai.example\n127.0.0.2 cdnswitch.velunai.example\n127.0.0.3 cdnreport.velunai.example\n::1 localhost\n' >"$work/hosts"
mount --bind "$pki/bundle.pem" /etc/ssl/certs/ca-certificates.crt
mount --bind "$work/hosts" /etc/hosts

# Trovane's registry store and logs stay in the work folder; their mount
# points are made on the overlay.
mkdir -p "$work/registry" "$work/logs" "$work/tmp" /var/lib/velunai /var/lib/Caldrix
chmod 1777 "$work/tmp"
mount --bind "$work/registry" /var/lib/velunai
mount --bind "$work/logs" /var/lib/Caldrix

# Package files: a payload and the sample installer that installs it.
pkg="$work/pkg"
mkdir -p "$pkg"
head -c $((8 << 20)) /dev/urandom >"$pkg/product.dat"
download_folder="$work/tmp/{8E27C5D3-1F4B-4A96-B0E8-6D2F9C31A7E5}"
sed -e "s#@TOOL@#$tool#g" -e "s#@DEST@#$product#g" -e "s#@PAYLOAD@#$download_folder/product.dat#g" \
  "$root/scripts/demo_services/sample_installer.sh.in" >"$pkg/setup.sh"

# wait_up NAME PID URL LOG...: waits until URL answers over TLS with the test
# CA; when the service exits or stays silent, stops the demo naming it and
# showing its own error output.
wait_up() {
  local name=$1 pid=$2 url=$3 err="" gone=""
  shift 3
  for _ in $(seq 150); do
    if ! kill -0 "$pid" 2>/dev/null; then
      gone=1
      break
    fi
    if err=$(curl -sS -o /dev/null --max-time 2 "$url" 2>&1); then return 0; fi
    sleep 0.1
  done
  if [ -n "$gone" ]; then
    echo "demo: $name did not start: it exited; its own words:" >&2
  else
    echo "demo: $name did not answer on $url within 15 s (${err:-no answer}); its own words:" >&2
  fi
  local log
  for log in "$@"; do
    [ -s "$log" ] && tail -n 20 "$log" | sed "s#^#demo:   $(basename "$log"): #" >&2
  done
  exit 1
}

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
error_log $work/nginx/error.log; pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/cb; proxy_temp_path $work/nginx/px;
  fastcgi_temp_path $work/nginx/fc; uwsgi_temp_path $work/nginx/uw; scgi_temp_path $work/nginx/sc;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$pkg_port ssl;
    server_name dl.velunai.example;
    ssl_certificate $pki/server.pem; ssl_certificate_key $pki/server.key;
    root $pkg;
    # Slow enough to watch the progress bar move.
    limit_rate 4m;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" >"$work/nginx/stderr.log" 2>&1 &
pids+=($!)
origin="https://dl.velunai.example:$pkg_port"
# The setup file itself: the files are in place, not only the port.
wait_up "the package server (nginx)" "${pids[-1]}" "$origin/setup.sh" \
  "$work/nginx/stderr.log" "$work/nginx/error.log"

cat >"$work/answer.json" <<EOF
{"code":10000,"message":"ok","data":[
 {"name":"Setup","url":"$origin/setup.sh","hash":"$(sha256sum "$pkg/setup.sh" | cut -d' ' -f1)","main":1},
 {"name":"product.dat","url":"$origin/product.dat","hash":"$(sha256sum "$pkg/product.dat" | cut -d' ' -f1)","main":0}]}
EOF
"$tool" pubkey >"$work/pub.pem"
python3 -u "$root/installer/tests/download_info_service.py" "$pki/server.pem" "$pki/server.key" \
  "$work/pub.pem" "$work/answer.json" "$work/requests.log" 443 >"$work/info.log" 2>&1 &
pids+=($!)
wait_up "the download-info service" "${pids[-1]}" https://dl.velunai.example/ "$work/info.log"

# The CDN-switch service: Quendix and reports drawn for every run.
cat >"$work/cdn_answer.json" <<'EOF'
{"config": {"status": 200,
            "body": "{\"code\":10000,\"data\":{\"reportRatio\":1,\"reportCount\":1,\"zqCdnRatio\":1,\"zqCdnCount\":1}}"},
 "report": {"status": 200, "body": "{\"code\":10000}"}}
EOF
for service in "127.0.0.2 cdnswitch configuration" "127.0.0.3 cdnreport report"; do
  read -r addr name role <<<"$service"
  python3 -u "$root/common/net/tests/cdn_switch_service.py" "$pki/server.pem" "$pki/server.key" \
    "$work/cdn_answer.json" "$work/cdn_requests.log" "$addr" 443 >"$work/cdn_$addr.log" 2>&1 &
  pids+=($!)
  wait_up "the CDN-switch $role service" "${pids[-1]}" "https://$name.velunai.example/" "$work/cdn_$addr.log"
done
echo "demo: services up (download info on https://dl.velunai.example, packages on $origin,"
echo "demo:   CDN switch on https://cdnswitch.velunai.example choosing the Quendix road, reports to https://cdnreport.velunai.example)"

TMPDIR="$work/tmp" "$bin/trovane" >"$work/trovane.out" 2>&1 &
trovane=$!
pids+=($trovane)

# stop_with REASON: the wizard's failure page, the cause its log gives and
# the whole decoded log, then the end of the run.
stop_with() {
  echo "demo: $1" >&2
  # A close lets the wizard finish its log.
  if kill -0 "$trovane" 2>/dev/null; then
    "$tool" close 5 >/dev/null 2>&1 || true
    for _ in $(seq 50); do kill -0 "$trovane" 2>/dev/null || break; sleep 0.1; done
  fi
  local log
  log=$(ls "$work/logs/Aventro/logs/AventroTrovane.log"* 2>/dev/null | head -1 || true)
  python3 "$wizard_log" decode "${log:-/dev/null}" >"$work/trovane.log"
  if [ -s "$work/trovane.out" ]; then
    echo "demo: trovane's own output:" >&2
    sed 's/^/demo:   /' "$work/trovane.out" >&2
  fi
  echo "demo: the cause, as the wizard's log gives it (its errors):" >&2
  grep -F '[ERR]' "$work/trovane.log" | sed 's/^/demo:   /' >&2 || echo "demo:   (no error lines)" >&2
  echo "demo: the wizard's whole log, decoded ($work/trovane.log):" >&2
  sed 's/^/  /' "$work/trovane.log" >&2
  exit 1
}

"$tool" click ok0 60 || stop_with "the wizard window did not appear"
echo "demo: clicked install; checking, downloading, verifying, installing..."
for _ in $(seq 600); do
  [ -e "$product/install.log" ] && break
  kill -0 "$trovane" 2>/dev/null || stop_with "the wizard exited before the product was installed"
  # The analytics stand-in records each stage's result as the wizard shows
  # its page: a failure page ends the wait at once.
  if page=$(python3 "$wizard_log" failure "$work"/tmp/ovik*/ovik_events.jsonl 2>/dev/null); then
    stop_with "$page"
  fi
  sleep 0.5
done
[ -e "$product/install.log" ] || stop_with "the sample product was not installed within 5 minutes"
# The finished page follows the installer's exit; its "start" button closes the wizard.
sleep 1
for _ in $(seq 20); do
  "$tool" click ok5 5 || true
  for _ in $(seq 10); do
    kill -0 "$trovane" 2>/dev/null || break 2
    sleep 0.1
  done
done
kill -0 "$trovane" 2>/dev/null && stop_with "the wizard did not reach its finished page"
wait "$trovane"
cat "$work/trovane.out"
[ -e "$download_folder" ] && stop_with "the download folder was left behind"
# Which road each file took: the wizard's log and the CDN reports.
logfile=$(ls "$work/logs/Aventro/logs/AventroTrovane.log"* 2>/dev/null | head -1 || true)
python3 "$wizard_log" decode "${logfile:-/dev/null}" >"$work/trovane.log"
python3 "$wizard_log" roads "$logfile" "$work/cdn_requests.log"
echo "demo: registry store: InstallLocation = $(cat /var/lib/velunai/registry/HKLM/64/software/microsoft/windows/currentversion/uninstall/3b9d6e41-7c2a-4f58-9e13-5a0d8c7f2b94/installlocation.sz)"
