#!/usr/bin/python3
"""Drives the real trovane with the keyboard alone (XTest key events through
trovane_e2e_tool) and reads over the AT-SPI bus what a screen reader hears.

argv: display, work dir, trovane_e2e_tool, mode, seconds trovane gets to
show up on the bus.
  walk     on the first page: the focused element's name after each Tab and
           Shift+Tab, FOCUSABLE only on enabled buttons, no value on anything but a
           progress bar, focus set through AT-SPI; then Escape closes.
  install  Tab to the install button, Return, follow the pages to the
           finished page, Tab to its button and press Space: the wizard ends.
Prints one JSON report on stdout; exit 0 when every check held."""
import json
import subprocess
import sys
import time

import pyatspi

DISPLAY, WORK, TOOL, MODE = sys.argv[1:5]
WINDOW_WAIT_S = float(sys.argv[5])
report = {"mode": MODE, "tabs": [], "failures": []}


def fail(msg):
    report["failures"].append(msg)


def key(name):
    if subprocess.run([TOOL, "key", name, "10"]).returncode != 0:
        fail(f"key {name} could not be sent")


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


def has(o, state):
    try:
        return o.getState().contains(state)
    except Exception:
        return False


def current_page(app):
    try:
        app.clear_cache()
        frame = app.getChildAtIndex(0)
        for i in range(frame.childCount):
            tabs = frame.getChildAtIndex(i)
            if tabs.getRoleName() == "page tab list":
                for j in range(tabs.childCount):
                    p = tabs.getChildAtIndex(j)
                    if has(p, pyatspi.STATE_SHOWING):
                        return p
    except Exception:
        return None
    return None


def descendants(o):
    out, stack = [], [o]
    while stack:
        x = stack.pop()
        for i in range(x.childCount):
            c = x.getChildAtIndex(i)
            if c is not None and has(c, pyatspi.STATE_SHOWING):
                out.append(c)
                stack.append(c)
    return out


def focused(page):
    return [c for c in descendants(page) if has(c, pyatspi.STATE_FOCUSED)]


def wait_page(app, want, timeout):
    end = time.time() + timeout
    while time.time() < end:
        p = current_page(app)
        if p is not None and (p.name == want or p.name.startswith("Error")):
            return p
        time.sleep(0.1)
    return None


def tab_to(app, page, shift=False, timeout=3):
    """Presses Tab (or Shift+Tab) and returns the newly focused element."""
    before = [c.name for c in focused(page)]
    key("shift+Tab" if shift else "Tab")
    end = time.time() + timeout
    while time.time() < end:
        now = focused(page)
        if len(now) > 1:
            fail(f"{len(now)} elements focused at once: {[c.name for c in now]}")
            return now[0]
        # Neighbours in the walk have different names, so a move shows.
        if now and [c.name for c in now] != before:
            return now[0]
        time.sleep(0.05)
    return focused(page)[0] if focused(page) else None


def check_states(page):
    for c in descendants(page):
        role = c.getRoleName()
        # Buttons take focus while enabled (the close button is disabled
        # while a stage runs); nothing else ever does.
        can = role == "push button" and has(c, pyatspi.STATE_ENABLED)
        if has(c, pyatspi.STATE_FOCUSABLE) != can:
            fail(f"{page.name}: {role} {c.name!r} FOCUSABLE={has(c, pyatspi.STATE_FOCUSABLE)}")
        try:
            c.queryValue()
            valued = True
        except NotImplementedError:
            valued = False
        if valued != (role == "progress bar"):
            fail(f"{page.name}: {role} {c.name!r} value interface={valued}")


def wait_gone(app, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if find_app("trovane", 0.3) is None:
            return True
        time.sleep(0.2)
    return False


def walk(app):
    page = wait_page(app, "Start", 30)
    if page is None:
        fail("no first page")
        return
    check_states(page)
    if focused(page):
        fail("something focused before the first Tab")
    for _ in range(4):
        c = tab_to(app, page)
        report["tabs"].append(c.name if c is not None else None)
    c = tab_to(app, page, shift=True)
    report["tabs"].append(c.name if c is not None else None)
    want = ["最小化", "关闭", "立即安装", "最小化", "立即安装"]
    if report["tabs"] != want:
        fail(f"Tab order {report['tabs']}, want {want}")
    # Focus set by a client goes through the toolkit, to buttons only.
    close = next((c for c in descendants(page) if c.name == "关闭"), None)
    label = next((c for c in descendants(page) if c.getRoleName() == "label"), None)
    if close is None or not close.queryComponent().grabFocus():
        fail("grab_focus on the close button failed")
    elif [c.name for c in focused(page)] != ["关闭"]:
        fail(f"after grab_focus: {[c.name for c in focused(page)]}")
    if label is not None and label.queryComponent().grabFocus():
        fail("a label took the focus")
    # Escape asks to close, as the close button does.
    key("Escape")
    if not wait_gone(app, 10):
        fail("Escape did not close the wizard")


def install(app):
    page = wait_page(app, "Start", 30)
    if page is None:
        fail("no first page")
        return
    for _ in range(6):
        c = tab_to(app, page)
        if c is not None and c.name == "立即安装":
            break
    else:
        fail("Tab never reached the install button")
        return
    key("Return")
    seen = ["Start"]
    progress = []
    end = time.time() + 150
    while time.time() < end:
        p = current_page(app)
        if p is None:
            time.sleep(0.05)
            continue
        if p.name != seen[-1]:
            seen.append(p.name)
            check_states(p)
        if p.name.startswith("Error"):
            fail(f"wizard ended on {p.name}")
            break
        if p.name == "Downloading":
            bar = next((c for c in descendants(p) if c.getRoleName() == "progress bar"), None)
            if bar is not None:
                progress.append(bar.queryValue().currentValue)
        if p.name == "Finished":
            time.sleep(0.3)
            for _ in range(6):
                c = tab_to(app, p)
                if c is not None and c.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width >= 100:
                    report["finished_button"] = c.name
                    break
            else:
                fail("Tab never reached the finished page's button")
                break
            key("space")
            if not wait_gone(app, 15):
                fail("Space on the finished page's button did not end the wizard")
            break
        time.sleep(0.05)
    else:
        fail(f"no finished page; pages {seen}")
    report["seen"] = seen
    report["progress"] = progress


try:
    app = find_app("trovane", WINDOW_WAIT_S)
    if app is None:
        fail("trovane not on the bus")
    elif MODE == "walk":
        walk(app)
    else:
        install(app)
except Exception as e:  # report, never hang
    fail(f"driver error: {e!r}")
print(json.dumps(report, ensure_ascii=False))
sys.exit(1 if report["failures"] else 0)
