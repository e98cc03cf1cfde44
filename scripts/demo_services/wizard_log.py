#!/usr/bin/env python3
"""Reads what the wizard leaves behind.

  wizard_log.py decode LOG              prints Trovane's log as text
  wizard_log.py failure EVENTS...       prints the failure page the wizard
                                        stopped on, from the analytics
                                        stand-in's event files; exit 1 when
                                        no stage failed
  wizard_log.py roads LOG CDN_REQUESTS  the demo's summary: which road each
                                        file took

Trovane's log (AventroTrovane.log.logdat) is a series of records, each a
32-bit little-endian length and then the line's bytes inverted; a log
written with encryption turned off in config.ini is plain text and passes
through unchanged.
"""
import json
import sys


def decode(raw):
    if raw.startswith(b"20"):  # a plain log starts with its first date
        return raw.decode("utf-8", "replace")
    out, p = [], 0
    while p + 4 <= len(raw):
        n = int.from_bytes(raw[p:p + 4], "little")
        p += 4
        out.append(bytes(~b & 0xFF for b in raw[p:p + n]).decode("utf-8", "replace"))
        p += n
    return "".join(out)


def read_log(path):
    try:
        with open(path, "rb") as f:
            return decode(f.read())
    except OSError:
        return ""


# The stage results the wizard reports as it shows a page: event id, the
# reason it gives, and the words of the page it shows.
STAGES = {"DL0003": "check", "DL0004": "download", "DL0005": "install"}
PAGES = {
    ("DL0003", "网络异常"): "检测失败，请重试",
    ("DL0003", "MTM/SN"): "该设备不支持下载VelunaiAI",
    ("DL0004", "网络或者服务器问题"): "下载失败，请重试",
    ("DL0004", "下载空间不足"): "下载失败，剩余空间不足",
    ("DL0005", "其他"): "安装失败，请重试",
    ("DL0005", "不支持安装"): "安装失败，该设备不支持安装VelunaiAI",
    ("DL0005", "空间不足"): "安装失败，剩余空间不足",
}


def failure(paths):
    for path in paths:
        try:
            lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
        except OSError:
            continue
        for line in lines:
            try:
                event = json.loads(line)
                if event.get("id") not in STAGES:
                    continue
                result = json.loads(dict(event.get("pairs", [])).get("result", "{}"))
            except (ValueError, TypeError, AttributeError):
                continue
            if result.get("status") == 0:
                reason = result.get("reason", "")
                page = PAGES.get((event["id"], reason), "?")
                print('the wizard stopped on its %s failure page "%s" (reason reported: %s)' % (
                    STAGES[event["id"]], page, reason))
                return 0
    return 1


def roads(log_path, requests_path):
    log = read_log(log_path) if log_path else ""
    reqs = []
    try:
        reqs = [json.loads(l) for l in open(requests_path) if l.strip()]
    except OSError:
        pass
    # Only the wizard's own requests (the readiness probes asked for "/").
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
        if b["cdnType"] == "kelvar":
            how = "served through Quendix's local proxy"
        elif any("quendix proxy failed" in l and l.rstrip().endswith("/" + name) for l in log.splitlines()):
            how = ("Quendix rewrote the URL but its local proxy could not serve it yet, so the file was "
                   "fetched directly from the origin")
        else:
            how = "Quendix returned the URL unchanged, so the file was fetched directly from the origin"
        print("demo: %s: Quendix road; %s (cdnType %s, %d bytes, %d B/s, reported to the CDN-report endpoint)" % (
            name, how, b["cdnType"], b.get("fileSize", 0), b.get("downSpeed", 0)))
    if not posts:
        print("demo: no CDN reports were sent")
    for l in log.splitlines():
        if "not use quenvo localPath" in l:
            print("demo: direct road: " + l.split("localPath: ", 1)[-1])
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "decode":
        sys.stdout.write(read_log(argv[2]))
        return 0
    if len(argv) >= 2 and argv[1] == "failure":
        return failure(argv[2:])
    if len(argv) == 4 and argv[1] == "roads":
        return roads(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
