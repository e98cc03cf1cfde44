#!/usr/bin/env python3
"""Reads the logs bench/run_all.sh leaves (<name>.<run>.log) and prints the
README's Performance table: one row per figure, min-median-max over the runs,
its goal, the runs and the machine's load, and why a figure misses its goal.

usage: bench/bench_table.py [log dir]   (default build-bench/bench-logs)
"""
import glob
import os
import re
import statistics
import subprocess
import sys

NUM = r"([-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)"
SI = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12, "m": 1e-3, "u": 1e-6, "n": 1e-9}


def gbench_counters(text):
    """Google Benchmark console lines -> {benchmark name: {counter: value}}."""
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) < 2 or "=" not in line or parts[0].startswith("#"):
            continue
        counters = {}
        for key, val, unit in re.findall(r"(\w+)=" + NUM + r"([kMGTmun]?)", line):
            counters[key] = float(val) * SI[unit]
        if counters:
            out.setdefault(parts[0], {}).update(counters)
    return out


def G(bm, counter, scale=1.0):
    """A counter of the first benchmark whose name starts with bm."""
    def get(text):
        for name, counters in gbench_counters(text).items():
            if name.startswith(bm) and counter in counters and "_stddev" not in name and "_cv" not in name:
                return counters[counter] * scale
        return None
    return get


def R(pattern, group=1, scale=1.0, agg=None):
    """A number from the log: the first match, or agg over every match."""
    rx = re.compile(pattern, re.M)

    def get(text):
        if agg is None:
            m = rx.search(text)
            return float(m.group(group)) * scale if m else None
        vals = [float(m.group(group)) * scale for m in rx.finditer(text)]
        return agg(vals) if vals else None
    return get


def section(start, stop=None):
    """The text from a line matching start to the next line matching stop."""
    def cut(text):
        m = re.search(start, text, re.M)
        if not m:
            return ""
        rest = text[text.find("\n", m.end()) + 1:] if "\n" in text[m.end():] else ""
        if stop:
            n = re.search(stop, rest, re.M)
            if n:
                rest = rest[:n.start()]
        return rest
    return cut


def In(cut, get):
    return lambda text: get(cut(text))


def ratio_of(get_a, get_b):
    def get(text):
        a, b = get_a(text), get_b(text)
        return a / b if a is not None and b else None
    return get


def load_section(count, mib):
    return section(r"^%d x %d MiB, idle RSS" % (count, mib), r"^\d+ x \d+ MiB")


def zqp_loss(loss, variant):
    return In(section(r"^  loss %d %%:" % loss, r"^  loss |^Pacing|^CPU"),
              R(r"zqp " + re.escape(variant) + r"\s.*?= " + NUM + "x TCP"))


# Goal: (text, op, value); op None = shown, not checked.
def goal(text, op=None, value=None):
    return (text, op, value)


NONE = goal("—")
NOTE = "see the README's note"


def readme_notes():
    """Benchmarks with a note under the README's table on why a figure misses:
    the bullets of its "Notes on the figures that miss their goal" that start
    with a benchmark's name."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    names, inside = set(), False
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("Notes on the figures that miss their goal"):
                    inside = True
                elif inside and line.startswith("#"):
                    break
                elif inside:
                    # "- `a`, `b` (what): why" names each of a and b.
                    if line.startswith("- `"):
                        names.update(re.findall(r"`([^`]+)`", line.split(":", 1)[0]))
    except OSError:
        pass
    return names


NOTES = readme_notes()

# bench -> [(what is measured, extractor, goal, format)]
# format: "r" ratio (2 decimals), "x" time ratio with ×, or a unit suffix.
FIGURES = {
    "logger_bench": [
        ("rotating file sink vs fprintf, time", G("BM_LoggerOverFprintf", "logger_time_over_fprintf"), NONE, "x"),
        ("file sink lines/s (M)", G("BM_LoggerOverFprintf", "logger_lines_per_s", 1e-6), NONE, " M/s"),
    ],
    "byte_buffer_bench": [
        ("ByteBuffer append+consume / memcpy", R(r"ByteBuffer append\+consume:.*?ratio " + NUM), NONE, "r"),
    ],
    "codec_bench": [
        ("AES-128-CBC encrypt / raw EVP", G("BM_AesEncrypt", "ratio"), NONE, "r"),
        ("AES-128-CBC decrypt / raw EVP", G("BM_AesDecrypt", "ratio"), NONE, "r"),
        ("gzip compress / zlib", G("BM_GzipCompress", "ratio"), NONE, "r"),
        ("gzip decompress / zlib", G("BM_GzipDecompress", "ratio"), NONE, "r"),
    ],
    "tcp_bench": [
        ("TcpClient loopback MB/s / blocking copy", G("BM_TcpClientVsBlockingSocket", "ratio"),
         goal("≥ 1.0", ">=", 1.0), "r"),
    ],
    "stream_rate_bench": [
        ("send rate achieved / limit, 100 kB/s", G("BM_StreamSendRate/100000", "ratio"),
         goal("1.0 (±2 %)", "~", 1.0), "r4"),
        ("send rate achieved / limit, 50 MB/s", G("BM_StreamSendRate/50000000", "ratio"),
         goal("1.0 (±2 %)", "~", 1.0), "r4"),
    ],
    "trovane_download_bench": [
        ("2 GiB TLS transfer / curl -o", R(r"ratio ours/curl " + NUM), goal("≥ 1.0", ">=", 1.0), "r"),
    ],
    "trovane_verify_bench": [
        ("SHA-256 of 1 GiB in 1 KiB chunks / sha256sum (MiB/s)", R(r"ratio ours/sha256sum " + NUM), NONE, "r"),
    ],
    "quendix_open_bench": [
        ("activate-to-callback vs bare EventAsync, time", G("BM_ActivateToCallback", "ratio_vs_bare_async"),
         NONE, "x"),
        ("activate-to-callback median", G("BM_ActivateToCallback", "median_us"), NONE, " µs"),
    ],
    "http_client_bench": [
        ("pooled / fresh connections, req/s", G("BM_PooledOverFreshRequests", "ratio"), goal("≥ 1.0", ">=", 1.0), "r"),
        ("1 GiB plain http / curl", G("BM_LargeBodyOverCurl/0", "ratio"), goal("≥ 1.0", ">=", 1.0), "r"),
        ("1 GiB TLS / curl", G("BM_LargeBodyOverCurl/1", "ratio"), goal("≥ 1.0", ">=", 1.0), "r"),
        ("1 GiB private frame / curl plain", G("BM_PrivateFrameBodyOverCurl", "ratio"), goal("≥ 1.0", ">=", 1.0), "r"),
        ("chunked decode ns/byte, 64 / 16 MiB", G("BM_ChunkedDecodingLinear", "ratio"), NONE, "r"),
    ],
    "private_frame_bench": [
        ("ns per 8-byte frame, writes of 65536 / 4096", R(r"private frames:.*?ratio " + NUM),
         goal("≤ 1.0", "<=", 1.0), "r"),
    ],
    "config_apply_bench": [
        ("1000 domains applied / cJSON parse", G("BM_ApplyConfig1000Domains", "ratio"), NONE, "r"),
        ("wildcard lookup / cJSON parse", G("BM_LookupAmong100Patterns", "ratio"), NONE, "r"),
    ],
    "report_bench": [
        ("record add+render / cJSON", R(r"AddRecord \+ render:.*?ratio " + NUM), NONE, "r"),
        ("failed-report store on / off, records/s", R(r"failed-report store on / off: " + NUM), NONE, "r"),
        ("sustained upload, merge 100, records/s (k)", R(r"sustained upload, merge 100: " + NUM, scale=1e-3),
         NONE, " k/s"),
    ],
    "proxy_throughput_bench.sh": [
        ("https: proxy / nginx 256 KiB, MB/s",
         In(section(r"^https origin:", r"^http origin:"), R(r"proxy / nginx 256k: " + NUM)),
         goal("≥ 1.0", ">=", 1.0), "r"),
        ("https: CPU proxy / nginx 256 KiB",
         In(section(r"^https origin:", r"^http origin:"), R(r"CPU proxy / nginx 256k: " + NUM)),
         goal("≤ 1.0", "<=", 1.0), "r"),
        ("http: proxy / nginx 256 KiB, MB/s", In(section(r"^http origin:"), R(r"proxy / nginx 256k: " + NUM)),
         goal("≥ 1.0", ">=", 1.0), "r"),
        ("http: CPU proxy / nginx 256 KiB", In(section(r"^http origin:"), R(r"CPU proxy / nginx 256k: " + NUM)),
         goal("≤ 1.0", "<=", 1.0), "r"),
        ("https: user-space copies per body byte", R(r"copies per body byte.*?https " + NUM),
         goal("≤ 2", "<=", 2.0), "r"),
        ("http: user-space copies per body byte", R(r"copies per body byte.*?http " + NUM),
         goal("≤ 1", "<=", 1.0), "r"),
        ("rate-limited reader, peak RSS", R(r"slow reader .*?VmHWM " + NUM + " MiB"), NONE, " MiB"),
        ("TTFB cold range at 90 %, proxy / direct", R(r"TTFB cold range at 90 %.*?ratio " + NUM), NONE, "r"),
    ],
    "proxy_dispatch_bench.sh": [
        ("req/s through dispatch / nginx straight", R(r"ratio proxy/nginx: " + NUM), NONE, "r"),
        ("req/s through the proxy's dispatch", R(r"origin fetch\): " + NUM + " req/s"), NONE, " req/s"),
    ],
    "proxy_small_request_bench.sh": [
        ("1 KiB, 16 conns, close: net-thread CPU/request",
         R(r"network-thread CPU per request \(16 connections, close\): " + NUM + " ms"),
         goal("≤ 0.1 ms", "<=", 0.1), " ms"),
        ("1 KiB req/s, 16 conns, close: proxy / nginx proxy_pass",
         R(r"16 connections \(close\), proxy / nginx proxy_pass: " + NUM), goal("≥ 0.5", ">=", 0.5), "r"),
        ("1 KiB req/s, 16 conns, keep-alive: proxy / nginx",
         R(r"16 connections \(keep\), proxy / nginx proxy_pass: " + NUM), goal("≥ 0.5", ">=", 0.5), "r"),
        ("1 KiB TTFB, new connection: proxy / nginx proxy_pass",
         R(r"TTFB \(close\), proxy / nginx proxy_pass: " + NUM), goal("≤ 2×", "<=", 2.0), "x"),
        ("1 KiB TTFB, kept alive: proxy / nginx proxy_pass",
         R(r"TTFB \(keep\), proxy / nginx proxy_pass: " + NUM), goal("≤ 2×", "<=", 2.0), "x"),
    ],
    "proxy_request_profile.sh": [
        ("instructions per sequential 1 KiB request (K)", R(r"per request " + NUM, scale=1e-3), NONE, " K"),
    ],
    "head_latency_bench.sh": [
        ("500 curl -I through proxy (302) / nginx", R(r"ratio proxy/direct:\s+" + NUM), goal("≤ 1.1", "<=", 1.1), "r"),
    ],
    "guru_play_seek_bench.sh": [
        ("64 KiB range TTFB warm, proxy / nginx", R(r"warm seek TTFB median:.*?ratio " + NUM), goal("≤ 1.0", "<=", 1.0), "r"),
        ("64 KiB range TTFB cold, proxy / nginx", R(r"cold seek TTFB median:.*?ratio " + NUM), goal("≤ 1.0", "<=", 1.0), "r"),
        ("ffmpeg -ss wall time, proxy / nginx", R(r"ffmpeg -ss seek wall median:.*?ratio " + NUM), goal("≤ 1.0", "<=", 1.0), "r"),
    ],
    "guru_down_bench.sh": [
        ("download task (zqtt=4) / curl", R(r"zqtt=4: [^\n]*?ratio to curl " + NUM), goal("≥ 0.8", ">=", 0.8), "r"),
        ("mixed task (zqtt=6) / curl", R(r"zqtt=6: [^\n]*?ratio to curl " + NUM), goal("≥ 0.8", ">=", 0.8), "r"),
        ("download task (zqtt=4) / aria2c -x4", R(r"zqtt=4: [^\n]*?to aria2c " + NUM), NONE, "r"),
        ("2 MB/s reader (zqtt=4), RSS growth", R(r"2 MB/s reader.*?growth " + NUM + " MiB"), NONE, " MiB"),
    ],
    "stream_session_bench": [
        ("HLS session throughput (ffmpeg), proxy / direct",
         R(r"ffmpeg -c copy hls/[^\n]*?throughput ratio proxy/direct " + NUM, agg=statistics.median),
         goal("≥ 0.95", ">=", 0.95), "r"),
        ("DASH session throughput (ffmpeg), proxy / direct",
         R(r"ffmpeg -c copy dash/[^\n]*?throughput ratio proxy/direct " + NUM, agg=statistics.median),
         goal("≥ 0.95", ">=", 0.95), "r"),
        ("HLS, proxy / direct without keep-alive",
         R(r"ffmpeg -c copy hls/[^\n]*?vs no keep-alive " + NUM, agg=statistics.median), NONE, "r"),
        ("DASH, proxy / direct without keep-alive",
         R(r"ffmpeg -c copy dash/[^\n]*?vs no keep-alive " + NUM, agg=statistics.median), NONE, "r"),
        ("HLS segment TTFB behind a 20 ms relay, proxy / direct",
         R(r"TTFB per segment \(20 ms relay\):[^\n]*?ratio " + NUM, agg=statistics.median),
         goal("≤ 1.1", "<=", 1.1), "r"),
        ("HLS segment TTFB on loopback, proxy / direct",
         R(r"TTFB per segment \(loopback\):[^\n]*?ratio " + NUM, agg=statistics.median), NONE, "r"),
        ("DASH first segment TTFB, preload on / off",
         R(r"ratio on/off " + NUM, agg=statistics.median), NONE, "r"),
    ],
    "stream_parse_bench": [
        ("1 MiB playlist parse+rewrite / line split", R(r"^playlist \d+ bytes:.*?ratio " + NUM), NONE, "r"),
        ("1 MiB playlist parse, identity rewrite / line split",
         R(r"^playlist parse with an identity rewrite [\d.]+ ms, ratio " + NUM), NONE, "r"),
        ("1 MB MPD parse+rewrite / tinyxml2", R(r"mpd \d+ bytes:.*?ratio " + NUM), NONE, "r"),
    ],
    "edge_multi_bench": [
        ("4 nginx nodes, one capped: ours / aria2c -x4",
         In(section(r"one node capped", r"no cap:"), R(r"over \d+ runs: min [\d.]+, median " + NUM)),
         goal("≥ 1.0", ">=", 1.0), "r"),
        ("4 nginx nodes, no cap: ours / aria2c -x4",
         In(section(r"no cap:"), R(r"over \d+ runs: min [\d.]+, median " + NUM)), goal("≥ 1.0", ">=", 1.0), "r"),
        ("CPU s/GiB, ours / aria2c (median of runs)",
         lambda t: (lambda v: statistics.median(v) if v else None)(
             [float(a) / float(b) for a, b in re.findall(r"CPU s/GiB: ours " + NUM + ", aria2 " + NUM, t)
              if float(b) > 0]),
         goal("≤ aria2c", "<=", 1.0), "r"),
    ],
    "pure_task_peer_bench": [
        ("mode 4, three edge nodes: proxy / curl", R(r"mode 4, \d+ MiB[^\n]*?proxy/direct " + NUM),
         goal("≥ 0.8", ">=", 0.8), "r"),
        ("mode 0, 24 seeds: proxy / bare DripTask", R(r"mode 0, \d+ MiB[^\n]*?proxy/bare DripTask " + NUM),
         goal("≥ 0.9", ">=", 0.9), "r"),
    ],
    "mdrip_bench": [
        ("64 MiB, 16 throttled hosts: M-Drip / aria2c", R(r"M-Drip / aria2c throughput: " + NUM),
         goal("≥ 0.8", ">=", 0.8), "r"),
        ("Drip over TCP / aria2c", R(r"Drip \(TCP\) / aria2c throughput: " + NUM), goal("≥ 0.8", ">=", 0.8), "r"),
        ("Drip over zqp / aria2c", R(r"Drip \(zqp\) / aria2c throughput: " + NUM), goal("≥ 0.8", ">=", 0.8), "r"),
        ("Drip TCP net-thread CPU-s/GiB / curl's",
         ratio_of(R(r"CPU-s per GiB: Drip TCP " + NUM), R(r"curl from nginx on loopback " + NUM)), NONE, "x"),
    ],
    "load_bench.sh": [],  # filled below
    "drip_framing_bench": [
        ("pieces/s, decode-optimised / plain framing", R(r"pieces/s optimised / plain: " + NUM),
         goal("≥ 1.0", ">=", 1.0), "r"),
        ("client CPU per piece, optimised / plain", R(r"client CPU per piece optimised / plain: " + NUM), NONE, "r"),
    ],
    "river_bench": [
        ("River TCP goodput / curl, 40 Mbit/s link", R(r"River TCP, prc 0, redundancy 0 [^\n]*?goodput/curl " + NUM),
         goal("≥ 0.9", ">=", 0.9), "r"),
        ("River zqp goodput / curl", R(r"River zqp, prc 0, redundancy 0 [^\n]*?goodput/curl " + NUM),
         goal("≥ 0.9", ">=", 0.9), "r"),
        ("River TCP waste", R(r"River TCP, prc 0, redundancy 0 [^\n]*?waste " + NUM + " %"),
         goal("< 1 %", "<", 1.0), " %"),
        ("River zqp waste", R(r"River zqp, prc 0, redundancy 0 [^\n]*?waste " + NUM + " %"),
         goal("< 1 %", "<", 1.0), " %"),
        ("two River tasks at once, min / max goodput", R(r"two River tasks at once.*?min/max goodput " + NUM),
         NONE, "r"),
    ],
    "fcp_bench": [
        ("fcp frame decode / XXH32 of the bytes, MB/s", G("FcpPieceIntake", "ratio"), NONE, "r"),
        ("chunk naming (RE2) / std::regex_replace, time", G("ChunkName", "time_ratio"), NONE, "x"),
    ],
    "outside_document_bench": [
        ("(.+)+# chunk naming, µs per byte at 16 B",
         In(section(r"^chunk naming with \(\.\+\)\+#", r"^\S"), R(r"^\s+16 bytes:.*?us per call, " + NUM)),
         goal("linear", None), " µs/B"),
        ("(.+)+# chunk naming, µs per byte at 4,096 B",
         In(section(r"^chunk naming with \(\.\+\)\+#", r"^\S"), R(r"4096 bytes:.*?us per call, " + NUM)),
         goal("linear", None), " µs/B"),
        ("1 MiB playlist of one ../ line / ordinary", R(r"^playlist \d+ bytes ordinary.*?ratio " + NUM, ),
         goal("≤ a small factor", None), "r"),
        ("4 MiB manifest of 1 MiB templates / ordinary", R(r"^manifest \d+ bytes ordinary.*?ratio " + NUM),
         goal("≤ a small factor", None), "r"),
    ],
    "raptorq_decode_bench": [
        ("RaptorQ decode / npm reference, warm (median of sets)",
         R(r"^\d+\s.*\s" + NUM + r"\s+\d+\.\d+\s*$", agg=statistics.median), NONE, "r"),
        ("RaptorQ decode / npm reference, cold (median of sets)",
         R(r"^\d+\s.*\s\d+\.\d+\s+" + NUM + r"\s*$", agg=statistics.median), NONE, "r"),
    ],
    "raptor_pool_bench": [
        ("decode pool chunks/s, 2 workers / 1", R(r"^2\s+[\d.]+\s+" + NUM + r"\s*$"), NONE, "r"),
        ("decode pool chunks/s, 4 workers / 1", R(r"^4\s+[\d.]+\s+" + NUM + r"\s*$"), NONE, "r"),
        ("net-thread CPU per chunk, detached / on thread", R(r"per delivered chunk:.*?\(ratio " + NUM), NONE, "r"),
    ],
    "zqp_receive_bench": [
        ("datagrams/s a context takes in (batched sender)", G("BM_ContextVsBareEcho", "ctx_dgram_per_s", 1e-3),
         goal("≥ 123 k/s (1.5× 82 k/s before)", ">=", 123.0), " k/s"),
        ("context rate / bare recvfrom echo", G("BM_ContextVsBareEcho", "ratio"), NONE, "r"),
    ],
    "zqp_session_bench": [
        ("connect time / RTT, direct, 25 ms each way", R(r"direct [\d.]+ ms = " + NUM + " RTT"),
         goal("≤ 1.2", "<=", 1.2), "r"),
        ("connect time / RTT, through a relay", R(r"through a relay [\d.]+ ms = " + NUM + " RTT"), NONE, "r"),
        ("bytes per idle established session", R(r"KiB per bound context; " + NUM + " bytes per idle"), NONE, " B"),
    ],
    "zqp_reliable_bench": [
        ("goodput / TCP BBR, defaults, 0 % loss", zqp_loss(0, "defaults"), goal("≥ 1.0", ">=", 1.0), "r"),
        ("goodput / TCP BBR, defaults, 1 % loss", zqp_loss(1, "defaults"), goal("≥ 1.0", ">=", 1.0), "r"),
        ("goodput / TCP BBR, defaults, 5 % loss", zqp_loss(5, "defaults"), goal("≥ 0.9", ">=", 0.9), "r"),
        ("goodput / TCP BBR, shipped values, 0 % loss", zqp_loss(0, "shipped"), NONE, "r"),
        ("goodput / TCP BBR, shipped values, 1 % loss", zqp_loss(1, "shipped"), NONE, "r"),
        ("goodput / TCP BBR, shipped values, 5 % loss", zqp_loss(5, "shipped"), NONE, "r"),
        ("CPU per GB / TCP, unshaped veth", R(r"zqp/TCP " + NUM + "x"), goal("≤ 5×", "<=", 5.0), "x"),
    ],
    "console_stream_bench": [
        ("console stream lines/s delivered / file sink", R(r"with a stream, delivered:.*?\(ratio " + NUM), NONE, "r"),
        ("lines/s written with a stream / file sink", R(r"with a stream, written:.*?\(ratio " + NUM), NONE, "r"),
    ],
    "trovane_a11y_bench.sh": [
        ("AT-SPI walk, wizard's largest page / plain GTK", R(r"ratio \(wizard / plain GTK\): " + NUM),
         goal("≤ 1.2", "<=", 1.2), "r"),
    ],
}

for count, mib, what in ((1000, 1, "1000 × 1 MiB"), (200, 16, "200 × 16 MiB")):
    cut = load_section(count, mib)
    FIGURES["load_bench.sh"] += [
        (what + ": byte-exact downloads (worst burst)", In(cut, R(r"exact " + NUM, agg=min)),
         goal("all %d" % count, ">=", count), "n"),
        (what + ": most origin fetches of one file", In(cut, R(r"most " + NUM, agg=max)),
         goal("1", "<=", 1), "n"),
        (what + ": peak RSS (worst burst)", In(cut, R(r"peak RSS " + NUM + " MiB", agg=max)),
         goal("≤ 256 MiB", "<=", 256), " MiB"),
        (what + ": RSS 10 s after, over idle", In(cut, R(r"settled - idle " + NUM + " MiB", agg=max)),
         goal("≤ 64 MiB", "<=", 64), " MiB"),
    ]
FIGURES["load_bench.sh"] += [
    ("2000 stalled players, round-robin: RSS over idle",
     R(r"^  rr: [^\n]*?settled - idle " + NUM + " MiB"), NONE, " MiB"),
    ("2000 stalled players, file by file: RSS over idle",
     R(r"^  fbf: [^\n]*?settled - idle " + NUM + " MiB"), NONE, " MiB"),
]


def bench_figures(name):
    """Figures of an entry; name@variant shares its program's figures."""
    return FIGURES.get(name.split("@")[0], [])


def fmt(v, kind):
    if v is None:
        return "?"
    if kind == "n":
        return "%d" % round(v)
    if kind == "r4":
        return "%.4f" % v
    if kind in ("r", "x"):
        return "%.2f" % v if abs(v) < 10 else "%.1f" % v if abs(v) < 100 else "%.0f" % v
    # a unit: 3 significant digits
    if abs(v) >= 100:
        return "%.0f" % v
    return ("%.3g" % v)


def spread(vals, kind):
    unit = "" if kind in ("r", "r4", "n") else ("×" if kind == "x" else kind)
    if not vals:
        return "—"
    lo, med, hi = min(vals), statistics.median(vals), max(vals)
    if fmt(lo, kind) == fmt(hi, kind):
        return fmt(med, kind) + unit
    return "%s–%s–%s%s" % (fmt(lo, kind), fmt(med, kind), fmt(hi, kind), unit)


def meets(v, g):
    _, op, x = g
    if op is None or v is None:
        return None
    return {">=": v >= x, "<=": v <= x, "<": v < x, ">": v > x, "~": abs(v - x) <= 0.02 * x}[op]


def read_log(path):
    text = open(path, errors="replace").read()
    head = dict(re.findall(r"^# ([\w ]+): (.*)$", text, re.M))
    body = "\n".join(l for l in text.splitlines() if not l.startswith("# "))
    return head, body


def number(s):
    m = re.match(NUM, s or "")
    return float(m.group(1)) if m else None


def short(s, n=80):
    return s if len(s) <= n else s[:n - 1] + "…"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    logdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-bench", "bench-logs")
    logs = {}
    for path in sorted(glob.glob(os.path.join(logdir, "*.log"))):
        m = re.match(r"(.+)\.(\d+)\.log$", os.path.basename(path))
        if m:
            logs.setdefault(m.group(1), []).append((int(m.group(2)), path))
    if not logs:
        sys.exit("bench_table: no logs in " + logdir)

    head_commit = git_head(root)
    commits, dates = set(), []
    rows = []
    # The order of run_all.sh's list, then any others.
    order = [l.split()[0] for l in subprocess.run(
        [os.path.join(root, "bench", "run_all.sh"), "-l"], capture_output=True, text=True).stdout.splitlines()[1:]
        if l and not l.startswith("about ")]
    names = [n for n in order if n in logs] + sorted(n for n in logs if n not in order)
    log_commits = {read_log(p)[0].get("commit", "?") for n in names for _, p in logs[n]}
    for name in names:
        runs = [read_log(p) for _, p in sorted(logs[name])]
        for head, _ in runs:
            if head.get("commit"):
                commits.add(head["commit"])
            if head.get("date"):
                dates.append(head["date"])
        skipped = [h["skipped"] for h, _ in runs if h.get("skipped")]
        done = [(h, b) for h, b in runs if not h.get("skipped")]
        failed = [h for h, _ in done if h.get("exit", "0").split()[0] != "0"]
        loads = [x for h, _ in done for x in (number(h.get("load before")), number(h.get("load after")))
                 if x is not None]
        ctx = "%d run%s" % (len(done), "" if len(done) == 1 else "s")
        if loads:
            ctx += ", load %.1f–%.1f" % (min(loads), max(loads))
        if done and done[0][0].get("cpus"):
            ctx += ", cpus " + done[0][0]["cpus"]
        # A row names its commit only when the logs come from several: the
        # header line names a single one.
        at = sorted({h.get("commit", "?") for h, _ in done})
        if done and len(log_commits) > 1 and at != [head_commit]:
            ctx += ", at " + "/".join(at)
        bname = "`%s`" % name
        if skipped and not done:
            rows.append((bname, "—", "—", "—", "skipped", short("skipped: " + skipped[0])))
            continue
        fail_note = ""
        if failed:
            why = "timed out" if any("timed out" in h["exit"] for h in failed) else \
                "exit " + failed[0]["exit"].split()[0]
            fail_note = "%d of %d runs failed (%s)" % (len(failed), len(done), why)
        figures = bench_figures(name)
        shown = 0
        for what, get, g, kind in figures:
            vals = []
            for _, body in done:
                try:
                    v = get(body)
                except (ValueError, ZeroDivisionError, statistics.StatisticsError):
                    v = None
                if v is not None:
                    vals.append(v)
            if not vals and not fail_note:
                continue  # a figure this run did not print (e.g. a leg it skipped)
            shown += 1
            med = statistics.median(vals) if vals else None
            ok = meets(med, g)
            why = []
            if fail_note:
                why.append(fail_note)
            if vals and len(vals) < len(done) and not fail_note:
                why.append("in %d of %d runs" % (len(vals), len(done)))
            if ok is False:
                why.append(NOTE if name.split("@")[0] in NOTES else "misses; no note in the README")
            rows.append((bname, short(what), short(spread(vals, kind)), g[0], ctx, short("; ".join(why))))
        if not shown:
            last = [l.strip() for _, b in done for l in b.splitlines() if l.strip()]
            said = "last line: " + last[-1] if last else "no output"
            rows.append((bname, "(no figure found in the logs)", "—", "—", ctx, short(fail_note or said)))

    commit = head_commit
    logged = ", ".join(sorted(commits)) or "?"
    when = "?" if not dates else min(dates) if min(dates) == max(dates) else "%s to %s" % (min(dates), max(dates))
    print("Benchmarks at %s (logs of %s), run %s" % (commit, logged, when))
    print()
    print("| benchmark | what is measured | min–median–max | goal | runs | misses: why |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(c.replace("|", "\\|") for c in r) + " |")


def git_head(root):
    def git(*args):
        return subprocess.run(["git", "-C", root] + list(args), capture_output=True, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD")
    if git("status", "--porcelain", "--untracked-files=no"):
        head += "+dirty"
    return head


if __name__ == "__main__":
    main()
