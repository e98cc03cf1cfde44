#!/bin/sh
# Runs a test program in a private network namespace that has only loopback,
# so no test can reach anything beyond this machine whatever its settings
# say (default service addresses point at real-looking hosts). Falls back to
# running it directly where namespaces are not allowed.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up 2>/dev/null; exec "$@"' isolated-net "$@"
fi
exec "$@"
