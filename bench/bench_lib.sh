# Shell helpers the benchmark scripts share; sourced, never run.

# Debian's python3 and tools, as the tests use, whatever a user's PATH puts
# first.
export PATH="/usr/bin:/bin:$PATH"

free_port() {  # -> a free loopback TCP port
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
median() {  # values... -> median (0 for none)
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {
    if (NR == 0) { print 0; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }  # a / b, 0 for b = 0
# dir -> a test CA (dir/ca.pem) and a server certificate for 127.0.0.1 and
# localhost (dir/srv.pem, dir/srv.key) signed by it.
make_test_ca() {
  (
    cd "$1"
    key_opts="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    openssl req -x509 $key_opts -keyout ca.key -out ca.pem -days 2 -subj '/CN=Bench Root CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req $key_opts -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1'
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > srv.ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile srv.ext -out srv.pem
  ) > /dev/null 2>&1
}
