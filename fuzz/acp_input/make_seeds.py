#!/usr/bin/env python3
"""Writes the seed corpus of acp_input (fuzz/corpus/acp_input/) from the wire
layout of the stream frames. Run from the repository root."""
import os
import struct

OUT = "fuzz/corpus/acp_input"


def reads(chunks):
    """chunks: (channel 1..4, bytes) -> the harness's read encoding."""
    out = b""
    for ch, b in chunks:
        if len(b) < 63:
            out += bytes([(len(b) << 2) | (ch - 1)]) + b
        else:
            out += bytes([(63 << 2) | (ch - 1)]) + struct.pack(">H", len(b)) + b
    return out


def cut(ch, frame, size):
    return [(ch, frame[i:i + size]) for i in range(0, len(frame), size)]


def handshake(version, mode, options, payload=b""):
    opt = b"".join(bytes([t]) + struct.pack(">H", len(v)) + v for t, v in options)
    f = bytes([0x01, version]) + struct.pack(">HH", 1, mode)
    if mode == 2:
        return f + struct.pack(">I", len(payload)) + payload
    f += struct.pack(">I", len(opt)) + opt
    if mode == 3:
        f += struct.pack(">I", len(payload)) + payload
    return f


def init_gid(g):
    return (2, struct.pack(">H", g))


def tiny(gid, data, flags=0):
    return bytes([0x83, flags]) + struct.pack(">HH", gid, len(data)) + data


def large(gid, data, flags=0):
    return bytes([0x82, flags]) + struct.pack(">HQ", gid, len(data)) + data


def sections(gid, data, code=0, flags=0):
    size = (code + 1) * 16384
    count = max(1, (len(data) + size - 1) // size)
    last = len(data) - size * (count - 1)
    out = []
    for sid in range(count):
        pos = 0x08 if sid == count - 1 else (0x04 if sid == 0 else 0x00)
        body = data[sid * size:sid * size + (last if sid == count - 1 else size)]
        out.append(bytes([0x81, flags | pos | code]) + struct.pack(">HBBH", gid, count - 1, sid, last) + body)
    return out


def ping(pid, ts):
    return bytes([0x02, pid & 0x7F]) + struct.pack(">HI", 1, ts)


def ack(gid, sid):
    return bytes([0x04, sid]) + struct.pack(">H", gid)


def sack(gid, sid, blocks):
    return bytes([0x05, sid]) + struct.pack(">HB", gid, len(blocks)) + b"".join(
        struct.pack(">HHHH", *b) for b in blocks)


def payload(n, seed):
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(n))


seeds = {}
hs = handshake(4, 1, [init_gid(100)])
seeds["tiny_groups"] = reads([(1, hs)] + cut(1, tiny(100, payload(40, 1)) + tiny(101, payload(5, 2), 0x10), 7)
                             + cut(2, tiny(103, payload(300, 3), 0x20), 50) + [(3, tiny(102, payload(9, 4)))])
g = payload(40000, 5)
s = sections(200, g, 0, 0x10)
seeds["sections_out_of_order"] = reads([(1, handshake(4, 1, [init_gid(200)]))] + cut(2, s[2], 4000)
                                       + cut(1, s[0], 9000) + cut(3, s[0], 20000) + cut(1, s[1], 16392))
seeds["large_cut"] = reads([(1, handshake(3, 1, [init_gid(65535)]))] + cut(2, large(65535, payload(20000, 6)), 997)
                           + [(2, tiny(0, payload(3, 7)))])
seeds["keepalive_acks"] = reads([(1, hs), (1, ping(5, 1234)), (2, ping(6, 99) + ack(100, 0)),
                                 (3, sack(99, 0, [(101, 0, 102, 0), (104, 0, 104, 0)])), (1, ack(2, 0)[:2]),
                                 (1, ack(2, 0)[2:])])
seeds["handshake_payload"] = reads(cut(2, handshake(4, 3, [(1, b"player-7"), (4, b"\x02"), init_gid(7),
                                                          (3, b"\x00\x00\x01\x00")], payload(53, 8)), 5)
                                   + [(3, handshake(4, 2, [], payload(8, 9)))] + [(1, tiny(7, payload(24, 10)))])
seeds["hostile"] = reads([(1, hs), (1, sections(100, payload(40000, 11))[0]),
                          (1, bytes([0x81, 0x00]) + struct.pack(">HBBH", 100, 2, 5, 100) + bytes(16384)),
                          (2, bytes([0x83, 0x00]) + struct.pack(">HH", 101, 3) + b"abc"),
                          (3, bytes([0x82, 0x00]) + struct.pack(">HQ", 102, 1 << 40))])
seeds["bad_handshake"] = reads([(1, bytes([0x01, 0x04, 0, 1, 0, 1, 0x80, 0, 0, 5]))])
seeds["bad_type"] = reads([(4, tiny(1, b"x")), (1, bytes([0x84, 0, 0, 1, 0]))])

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
