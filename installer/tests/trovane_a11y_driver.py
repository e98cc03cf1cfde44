#!/usr/bin/python3
"""Walks and drives the real trovane over the AT-SPI bus, as a screen reader
would: reads every shown button's, label's and progress bar's role, name and
bounds page by page, checks the bounds against a screenshot, presses the
wizard's buttons through the action interface and follows the download's
progress bar through the value interface.

argv: display, work dir, trovane_e2e_tool, mode, seconds trovane gets to
show up on the bus. Mode "crawl": the test holds loopback to a crawl (a tbf
qdisc), so the bar moves slowly whatever the machine's load; once the driver
has read two values it raises the qdisc's rate and the download ends at full
speed. Prints one JSON report on stdout; exit 0 when every check held."""
import json
import shutil
import subprocess
import sys
import time

import pyatspi

DISPLAY, WORK, MODE = sys.argv[1], sys.argv[2], sys.argv[4]
WINDOW_WAIT_S = float(sys.argv[5])
report = {"pages": {}, "progress": [], "progress_reads": 0, "failures": []}
READ_ROLES = {"push button", "label", "progress bar"}


def fail(msg):
    report["failures"].append(msg)


def find_app(name, timeout):
    end = time.time() + timeout
    while time.time() < end:
        desk = pyatspi.Registry.getDesktop(0)
        for i in range(desk.childCount):
            a = desk.getChildAtIndex(i)
            if a is not None and a.name == name:
                return a
        time.sleep(0.2)
    return None


def showing(o):
    try:
        return o.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def tab_list(app):
    app.clear_cache()
    frame = app.getChildAtIndex(0)
    for i in range(frame.childCount):
        c = frame.getChildAtIndex(i)
        if c.getRoleName() == "page tab list":
            return c
    return None


def current_page(app):
    try:
        tabs = tab_list(app)
        for i in range(tabs.childCount):
            p = tabs.getChildAtIndex(i)
            if showing(p):
                return p
    except Exception:
        return None
    return None


def read_controls(o, out):
    for i in range(o.childCount):
        c = o.getChildAtIndex(i)
        if not showing(c):
            continue
        role = c.getRoleName()
        if role in READ_ROLES:
            e = c.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            out.append({"role": role, "name": c.name, "bounds": [e.x, e.y, e.width, e.height],
                        "actions": [c.queryAction().getName(j) for j in range(c.queryAction().nActions)]})
        read_controls(c, out)


def find_button(page, name):
    stack = [page]
    while stack:
        o = stack.pop()
        for i in range(o.childCount):
            c = o.getChildAtIndex(i)
            if c.getRoleName() == "push button" and showing(c) and name in (c.name, c.description):
                return c
            stack.append(c)
    return None


def crop_mean(shot, x, y, w, h):
    out = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format",
                          "%[fx:mean]", "info:"], capture_output=True, text=True)
    return float(out.stdout.strip() or "nan")


def check_bounds_on_screen(page_name, controls):
    """The control is painted where AT-SPI says: its crop differs from the
    same-sized crop of plain page background beside it."""
    shot = f"{WORK}/a11y_{page_name}.png"
    subprocess.run(["import", "-display", DISPLAY, "-window", "root", shot], capture_output=True)
    for c in controls:
        if c["role"] != "push button" or c["bounds"][2] < 40:
            continue
        x, y, w, h = c["bounds"]
        inside = crop_mean(shot, x, y, w, h)
        below = crop_mean(shot, x, y + h + 4, w, h)
        c["crop_mean"] = [inside, below]
        if not abs(inside - below) > 0.03:
            fail(f"{page_name}: button {c['name']!r} not painted at {c['bounds']}")


def record_page(app, page):
    name = page.name
    if name in report["pages"]:
        return
    controls = []
    read_controls(page, controls)
    report["pages"][name] = controls
    for c in controls:
        if not c["name"] and c["role"] != "progress bar":
            fail(f"{name}: a {c['role']} without a name")
        if c["bounds"][2] <= 0 or c["bounds"][3] <= 0:
            fail(f"{name}: {c['role']} {c['name']!r} has empty bounds")
    check_bounds_on_screen(name, controls)


def press(page, button_id):
    b = find_button(page, button_id)
    if b is None:
        return False
    act = b.queryAction()
    for j in range(act.nActions):
        if act.getName(j) == "click":
            return act.doAction(j)
    return False


def lift_crawl():
    tc = shutil.which("tc") or shutil.which("/usr/sbin/tc") or "/sbin/tc"
    # Raised, not removed: removing it would drop what it queues and stall
    # the transfer on a retransmission time-out.
    r = subprocess.run([tc, "qdisc", "change", "dev", "lo", "root", "tbf", "rate", "10gbit", "burst", "128kb",
                        "latency", "20s"], capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"could not lift the crawl: {r.stderr.strip()}")
    report["crawl_lifted_after"] = list(report["progress"])


def main():
    app = find_app("trovane", WINDOW_WAIT_S)
    if app is None:
        fail("trovane not on the bus")
        return
    # Welcome page.
    page = None
    end = time.time() + 20
    while page is None and time.time() < end:
        page = current_page(app)
        time.sleep(0.1)
    if page is None:
        fail("no page shown")
        return
    record_page(app, page)
    welcome = page.name
    # Its "next" button, pressed through AT-SPI's action interface.
    next_button = None
    for c in report["pages"][welcome]:
        if c["role"] == "push button" and "click" in c["actions"] and c["bounds"][2] >= 100:
            next_button = c["name"]
    if next_button is None or not press(page, next_button):
        fail("welcome page: no next button to press")
        return
    # Follow the pages until the finished page's button ends the wizard.
    seen = [welcome]
    end = time.time() + 150
    while time.time() < end:
        page = current_page(app)
        if page is None:
            if "finished_page" in report:
                break  # the wizard closed
            time.sleep(0.05)
            continue
        if page.name.startswith("Error"):
            fail(f"wizard ended on {page.name}")
            break
        if page.name != seen[-1]:
            seen.append(page.name)
            time.sleep(0.2)  # let the page paint before the screenshot
            record_page(app, page)
        if page.name == "Downloading":
            bar = None
            stack = [page]
            while stack and bar is None:
                o = stack.pop()
                for i in range(o.childCount):
                    c = o.getChildAtIndex(i)
                    if c.getRoleName() == "progress bar" and showing(c):
                        bar = c
                    stack.append(c)
            if bar is not None:
                try:
                    # Changes only: a quick reader sees one value thousands of times.
                    v = bar.queryValue().currentValue
                    report["progress_reads"] += 1
                    if not report["progress"] or report["progress"][-1] != v:
                        report["progress"].append(v)
                except Exception as e:
                    fail(f"progress bar value: {e}")
                if MODE == "crawl" and "crawl_lifted_after" not in report and len(set(report["progress"])) >= 2:
                    lift_crawl()
        if page.name == "Finished":
            report["finished_page"] = page.name
            # The finished page's button, pressed over the bus, closes the wizard.
            controls = report["pages"][page.name]
            for c in controls:
                if c["role"] == "push button" and c["bounds"][2] >= 100:
                    press(page, c["name"])
                    break
            time.sleep(0.5)
        time.sleep(0.03)
    report["seen"] = seen
    values = report["progress"]
    if any(b < a for a, b in zip(values, values[1:])):
        fail(f"progress went back: {values}")
    if len(set(values)) < 2:
        fail(f"the progress bar's value did not follow the download: {values}")


try:
    main()
except Exception as e:  # report, never hang
    fail(f"driver error: {e!r}")
print(json.dumps(report, ensure_ascii=False))
sys.exit(1 if report["failures"] else 0)
