#!/usr/bin/env python3
"""fcp frame codec for test programs (seeds, fake peers, round-trip checks).

Written from the byte tables of the frame format; shares only the constant
tables with the C++ codec (../fcp_tables.inc).

CLI:
  fcp_codec.py reframe < frames.hex
    Each input line is one frame in hex. For each, prints one JSON line with
    the decoded header and body fields ("error" on failure) and "reframed":
    the same message encoded again by this codec with the same version,
    salt and index (fresh random padding).
"""
import json
import os
import random
import re
import struct
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_TABLES = os.path.join(_HERE, "..", "fcp_tables.inc")


def _load_tables(path=_TABLES):
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)

    def grab(name):
        m = re.search(name + r"\((.*?)\)", text, flags=re.S)
        return [int(v.strip().rstrip("ULL").rstrip("U"), 0)
                for v in m.group(1).split(",") if v.strip()]
    return grab("FCP_KEY_TABLE"), grab("FCP_MASK_TABLE"), grab("FCP_FALLBACK_SALT_INDEX")


KEY_TABLE, MASK_TABLE, FALLBACK = _load_tables()
assert len(KEY_TABLE) == 256 and len(MASK_TABLE) == 32

# type -> list of (field, kind); kinds: u8 u16 u32 u64 str16 rest
LAYOUTS = {
    1: [("ClientType", "u8"), ("ClientId", "str16"), ("FileIndex", "str16"),
        ("FileSize", "u64"), ("PieceSize", "u16"), ("PPC", "u16"), ("CPPC", "u16")],
    2: [("ResponseId", "str16"), ("FileSize", "u64"), ("PieceSize", "u16"),
        ("PPC", "u16"), ("CPPC", "u16")],
    3: [("ChunkIndex", "u32"), ("ChunkCount", "u32"), ("PieceCount", "u16"), ("Mode", "u8")],
    4: [("ChunkIndex", "u32"), ("ChunkHash", "u32"), ("PieceEsid", "u32"),
        ("PieceHash", "u32"), ("PieceData", "rest")],
    5: [("ChunkIndex", "u32"), ("MissCode", "u8")],
    6: [("ChunkIndex", "u32")],
    7: [("Timestamp", "u64")],
    8: [("Timestamp", "u64")],
    9: [("ErrorCode", "u8")],
}
LAYOUTS[16] = LAYOUTS[1] + [("ChunkIndex", "u32"), ("ChunkCount", "u32"), ("PieceCount", "u16")]
_FMT = {"u8": ">B", "u16": ">H", "u32": ">I", "u64": ">Q"}


def mask(buf, start, length, w):
    """XOR length bytes of buf from start, positions counted from start."""
    t = length - length % 4
    for j in range(length):
        m = (w >> (8 * (j % 8))) if j < t else (w >> (j - t))
        buf[start + j] ^= m & 0xFF


def padding(version, msg_type, salt):
    return 0 if version != 2 or msg_type == 4 else salt & 3


def encode_body(msg_type, fields):
    out = bytearray()
    for name, kind in LAYOUTS[msg_type]:
        v = fields[name]
        if kind == "str16":
            b = v.encode() if isinstance(v, str) else bytes(v)
            out += struct.pack(">H", len(b)) + b
        elif kind == "rest":
            out += bytes.fromhex(v) if isinstance(v, str) else bytes(v)
        else:
            out += struct.pack(_FMT[kind], v)
    return bytes(out)


def decode_body(msg_type, body):
    fields, pos = {}, 0
    for name, kind in LAYOUTS[msg_type]:
        if kind == "str16":
            if pos + 2 > len(body):
                raise ValueError("short")
            (n,) = struct.unpack_from(">H", body, pos)
            pos += 2
            if pos + n > len(body):
                raise ValueError("short")
            fields[name] = body[pos:pos + n].decode("latin-1")
            pos += n
        elif kind == "rest":
            fields[name] = body[pos:].hex()
            pos = len(body)
        else:
            size = struct.calcsize(_FMT[kind])
            if pos + size > len(body):
                raise ValueError("short")
            (fields[name],) = struct.unpack_from(_FMT[kind], body, pos)
            pos += size
    return fields


def encode_frame(version, msg_type, body, salt, index, scramble=None, rng=random):
    """scramble: None/0 = whole body; PieceResponse uses 64."""
    n = len(body)
    if n > 65535:
        raise ValueError("body too long")
    if scramble is None:
        scramble = 64 if msg_type == 4 else 0
    l = n if scramble == 0 or scramble > n else scramble
    k = salt ^ KEY_TABLE[index]
    if version == 1:
        head = bytearray([salt, index, (l >> 8) ^ k, (l & 0xFF) ^ k, 1 ^ k, msg_type ^ k,
                          (n >> 8) ^ k, (n & 0xFF) ^ k])
        b = bytearray(body)
        for j in range(l):
            b[j] ^= k
        return bytes(head + b)
    p = padding(2, msg_type, salt)
    frame = bytearray(struct.pack(">BBHBBH", salt, index, l, 2, msg_type, n))
    frame += bytes(rng.randrange(256) for _ in range(p))
    frame += body
    mask(frame, 0, 8 + p + l, MASK_TABLE[index % 32])
    frame[0], frame[1] = salt, index
    frame[4] = 2 ^ k
    frame[5] = ((msg_type + 32) & 0xFF) ^ k
    return bytes(frame)


def decode_frame(data):
    """Returns (status, info): status 0 incomplete, -1 bad version, else length."""
    if len(data) < 8:
        return 0, {"need": 8 - len(data) if data else 0}
    salt, index = data[0], data[1]
    k = salt ^ KEY_TABLE[index]
    version = data[4] ^ k
    if version not in (1, 2):
        return -1, {"version": version}
    buf = bytearray(data)
    if version == 1:
        l = ((buf[2] ^ k) << 8) | (buf[3] ^ k)
        n = ((buf[6] ^ k) << 8) | (buf[7] ^ k)
        if len(buf) < 8 + n:
            return 0, {"need": 0}
        msg_type = buf[5] ^ k
        l = min(l, n)
        body = bytearray(buf[8:8 + n])
        for j in range(l):
            body[j] ^= k
        start = 8
    else:
        msg_type = ((buf[5] ^ k) - 32) & 0xFF
        w = MASK_TABLE[index % 32]
        head = bytearray(buf[:8])
        mask(head, 0, 8, w)
        l = (head[2] << 8) | head[3]
        n = (head[6] << 8) | head[7]
        p = padding(2, msg_type, salt)
        if len(buf) < 8 + p + n:
            return 0, {"need": 0}
        l = min(l, n)
        mask(buf, 8, p + l, w)
        start = 8 + p
        body = buf[start:start + n]
    return start + n, {"version": version, "type": msg_type, "salt": salt, "index": index,
                       "key": k, "scramble": l, "body_length": n, "body": bytes(body)}


def main():
    if len(sys.argv) < 2 or sys.argv[1] != "reframe":
        sys.stderr.write(__doc__)
        return 2
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        status, info = decode_frame(bytes.fromhex(line))
        if status <= 0:
            print(json.dumps({"error": status}))
            continue
        out = {k: v for k, v in info.items() if k != "body"}
        try:
            fields = decode_body(info["type"], info["body"])
        except (ValueError, KeyError):
            out["error"] = "body"
            print(json.dumps(out))
            continue
        out["fields"] = fields
        body = encode_body(info["type"], fields)
        out["reframed"] = encode_frame(info["version"], info["type"], body, info["salt"],
                                       info["index"]).hex()
        print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
