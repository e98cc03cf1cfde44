#!/usr/bin/env bash
# Runs inside `unshare --mount --net` (see scripts/demo):
#   run_in_namespace.sh <repo root> <work dir> <product folder> [<build dir>]
# Makes the test CA and the server certificate, maps the service names to
# loopback, starts nginx (package files), the download-info service and the
# CDN-switch service (configuration drawing the Quendix road for every run,
# and the report endpoint), runs trovane and clicks "install" and, on the
# finished page, "start"; then says which road each file took.
set -euo pipefail
root=$1
work=$2
product=$3
bin="${4:-$root/build}/bin"
tool="$bin/trovane_e2e_tool"
pkg_port=8443

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

ip link set lo up
mount --make-rprivate /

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

# Trovane's registry store and logs stay in the work folder.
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
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

origin="https://dl.velunai.example:$pkg_port"
cat >"$work/answer.json" <<EOF
{"code":10000,"message":"ok","data":[
 {"name":"Setup","url":"$origin/setup.sh","hash":"$(sha256sum "$pkg/setup.sh" | cut -d' ' -f1)","main":1},
 {"name":"product.dat","url":"$origin/product.dat","hash":"$(sha256sum "$pkg/product.dat" | cut -d' ' -f1)","main":0}]}
EOF
"$tool" pubkey >"$work/pub.pem"
python3 -u "$root/installer/tests/download_info_service.py" "$pki/server.pem" "$pki/server.key" \
  "$work/pub.pem" "$work/answer.json" "$work/requests.log" 443 >"$work/info.log" 2>&1 &
pids+=($!)

# The CDN-switch service: Quendix and reports drawn for every run.
cat >"$work/cdn_answer.json" <<'EOF'
{"config": {"status": 200,
            "body": "{\"code\":10000,\"data\":{\"reportRatio\":1,\"reportCount\":1,\"zqCdnRatio\":1,\"zqCdnCount\":1}}"},
 "report": {"status": 200, "body": "{\"code\":10000}"}}
EOF
for addr in 127.0.0.2 127.0.0.3; do
  python3 -u "$root/common/net/tests/cdn_switch_service.py" "$pki/server.pem" "$pki/server.key" \
    "$work/cdn_answer.json" "$work/cdn_requests.log" "$addr" 443 >"$work/cdn_$addr.log" 2>&1 &
  pids+=($!)
done

for url in "https://dl.velunai.example:$pkg_port/" https://dl.velunai.example/ \
           https://cdnswitch.velunai.example/ https://cdnreport.velunai.example/; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "$url" && break
    sleep 0.1
  done
done
echo "demo: services up (download info on https://dl.velunai.example, packages on $origin,"
echo "demo:   CDN switch on https://cdnswitch.velunai.example choosing the Quendix road, reports to https://cdnreport.velunai.example)"

TMPDIR="$work/tmp" "$bin/trovane" >"$work/trovane.out" 2>&1 &
trovane=$!
pids+=($trovane)

"$tool" click ok0 60 || { echo "demo: the wizard window did not appear" >&2; exit 1; }
echo "demo: clicked install; checking, downloading, verifying, installing..."
for _ in $(seq 600); do
  [ -e "$product/install.log" ] && break
  kill -0 "$trovane" 2>/dev/null || break
  sleep 0.5
done
if [ ! -e "$product/install.log" ]; then
  echo "demo: the sample product was not installed; requests: $(cat "$work/requests.log" 2>/dev/null)" >&2
  exit 1
fi
# The finished page follows the installer's exit; its "start" button closes the wizard.
sleep 1
for _ in $(seq 20); do
  "$tool" click ok5 5 || true
  for _ in $(seq 10); do
    kill -0 "$trovane" 2>/dev/null || break 2
    sleep 0.1
  done
done
if kill -0 "$trovane" 2>/dev/null; then
  echo "demo: the wizard did not reach its finished page" >&2
  exit 1
fi
wait "$trovane"
cat "$work/trovane.out"
if [ -e "$download_folder" ]; then
  echo "demo: the download folder was left behind" >&2
  exit 1
fi
# Which road each file took: the wizard's log and the CDN reports.
logfile=$(ls "$work/logs/Aventro/logs/AventroTrovane.log"* 2>/dev/null | head -1 || true)
python3 - "$logfile" "$work/cdn_requests.log" <<'EOF'
import json, sys

def decode(raw):
    # Trovane's log records: a 32-bit little-endian length, then the bytes inverted.
    out, p = [], 0
    while p + 4 <= len(raw):
        n = int.from_bytes(raw[p:p + 4], "little")
        p += 4
        out.append(bytes(~b & 0xFF for b in raw[p:p + n]).decode("utf-8", "replace"))
        p += n
    return "".join(out)

log = ""
if sys.argv[1]:
    raw = open(sys.argv[1], "rb").read()
    log = decode(raw) if not raw.startswith(b"20") else raw.decode("utf-8", "replace")
reqs = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
# Only the wizard's own requests (the readiness probes above asked for "/").
gets = [r for r in reqs if r["method"] == "GET" and "/cdnswitch/" in r["path"]]
posts = [r for r in reqs if r["method"] == "POST" and "/report/cdnswitch/" in r["path"]]
print("demo: CDN switch: %d configuration request(s), decision result %s (0: the Quendix road)" % (
    len(gets), next((l.split("cdn switch result: ", 1)[-1].strip() for l in log.splitlines()
                     if "cdn switch result" in l), "none")))
print("demo: Quendix %s" % ("extracted, digest-checked, loaded and opened" if "(zq_open_sdk)launch" in log
                            else "not opened"))
for r in posts:
    b = json.loads(r["body"])
    name = b["fileurl"].rsplit("/", 1)[-1]
    road = "Quendix road"
    if b["cdnType"] == "kelvar":
        how = "served through Quendix's local proxy"
    elif any("quendix proxy failed" in l and l.rstrip().endswith("/" + name) for l in log.splitlines()):
        how = "Quendix rewrote the URL but its local proxy could not serve it yet, so the file was fetched directly from the origin"
    else:
        how = "Quendix returned the URL unchanged, so the file was fetched directly from the origin"
    print("demo: %s: %s; %s (cdnType %s, %d bytes, %d B/s, reported to the CDN-report endpoint)" % (
        name, road, how, b["cdnType"], b.get("fileSize", 0), b.get("downSpeed", 0)))
if not posts:
    print("demo: no CDN reports were sent")
direct = [l for l in log.splitlines() if "not use quenvo localPath" in l]
for l in direct:
    print("demo: direct road: " + l.split("localPath: ", 1)[-1])
EOF
echo "demo: registry store: InstallLocation = $(cat /var/lib/velunai/registry/HKLM/64/software/microsoft/windows/currentversion/uninstall/3b9d6e41-7c2a-4f58-9e13-5a0d8c7f2b94/installlocation.sz)"
