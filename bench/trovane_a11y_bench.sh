#!/usr/bin/env bash
# Time for an AT-SPI client to read the whole tree of the wizard's largest
# page (role, name and bounds of every element), against the same walk over
# a plain GTK window holding the same number of native widgets; both on one
# private accessibility bus in the same run; prints the ratio.
#
# usage: bench/trovane_a11y_bench.sh [build dir] [walks per side]
# Runs as root: trovane keeps its state under /var/lib, so it runs in a
# private mount namespace with a scratch /var/lib.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
walks=${2:-50}
scratch=$(mktemp -d)
display=":$((700 + $$ % 200))"
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

cat >"$scratch/plain_window.py" <<'PY'
# A plain GTK window with N accessible objects: its box and labelled native
# widgets (buttons, labels, progress bars).
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
n = int(sys.argv[1])
win = Gtk.Window(title="plain")
win.set_wmclass("plain", "plain")
outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
win.add(outer)
# The window and its box, then leaves: n accessible objects in all.
for i in range(n - 2):
    kind = i % 3
    w = Gtk.Button(label=f"button {i}") if kind == 0 else Gtk.Label(label=f"label {i}") if kind == 1 else Gtk.ProgressBar()
    outer.add(w)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
PY

cat >"$scratch/walk.py" <<'PY'
import sys, time
import pyatspi
from gi.repository import Atspi

def find_app(name, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        desk = pyatspi.Registry.getDesktop(0)
        for i in range(desk.childCount):
            a = desk.getChildAtIndex(i)
            if a is not None and a.name == name:
                return a
        time.sleep(0.2)
    sys.exit(f"{name} not on the bus")

def count(o):
    return 1 + sum(count(o.getChildAtIndex(i)) for i in range(o.childCount))

def walk(o):
    o.getRoleName(); o.name
    o.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    for i in range(o.childCount):
        walk(o.getChildAtIndex(i))

def subject(app, largest_page):
    frame = app.getChildAtIndex(0)
    if not largest_page:
        return frame
    tabs = frame.getChildAtIndex(0)
    pages = [tabs.getChildAtIndex(i) for i in range(tabs.childCount)]
    return max(pages, key=count)

def timed(app, node, walks):
    best = None
    for _ in range(walks):
        app.clear_cache()  # every walk asks the application again
        t = time.perf_counter()
        walk(node)
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return best

mode, name, walks = sys.argv[1], sys.argv[2], int(sys.argv[3])
app = find_app(name)
node = subject(app, mode == "wizard")
print(count(node), timed(app, node, walks))
PY

cat >"$scratch/run.sh" <<EOF2
set -e
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher=\$!
sleep 1
TMPDIR=$scratch "$build/bin/trovane" >"$scratch/trovane.out" 2>&1 &
trovane=\$!
timeout 120 /usr/bin/python3 "$scratch/walk.py" wizard trovane $walks >"$scratch/wizard.txt"; read -r n wizard_s <"$scratch/wizard.txt"
/usr/bin/python3 "$scratch/plain_window.py" "\$n" >/dev/null 2>&1 &
plain=\$!
timeout 120 /usr/bin/python3 "$scratch/walk.py" plain plain_window.py $walks >"$scratch/plain.txt"; read -r m plain_s <"$scratch/plain.txt"
kill \$trovane \$plain \$launcher 2>/dev/null || true
/usr/bin/python3 - "\$n" "\$wizard_s" "\$m" "\$plain_s" <<'PY'
import sys
n, w, m, p = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
print(f"largest wizard page: {n} elements, best walk {w*1e3:.2f} ms")
print(f"plain GTK window:    {m} elements, best walk {p*1e3:.2f} ms")
print(f"ratio (wizard / plain GTK): {w/p:.2f}  per element: {(w/n)/(p/m):.2f}")
PY
EOF2

DISPLAY="$display" unshare --mount bash -c "mount -t tmpfs tmpfs /var/lib && dbus-run-session -- bash '$scratch/run.sh'" \
  >"$scratch/out.txt" 2>&1 </dev/null || true
grep -v "AccessDenied" "$scratch/out.txt" || true
if [ -n "${A11Y_BENCH_DEBUG:-}" ]; then tail -n 5 "$scratch"/*.txt "$scratch"/trovane.out; fi
