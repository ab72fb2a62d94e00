#!/usr/bin/env python3
"""Writes the seed corpus of game_frame_reader (fuzz/corpus/game_frame_reader/)
from the frame layout. Run from the repository root."""
import os
import struct

OUT = "fuzz/corpus/game_frame_reader"
MAGIC, TAIL = 0x19901113, 0x20200413


def frame(ftype, payload, total=None, trailer=None, version=1, magic=MAGIC, tail=TAIL):
    n = len(payload) + 24 if total is None else total
    t = n if trailer is None else trailer
    return struct.pack("<IIII", magic, version, n, ftype) + payload + struct.pack("<II", t, tail)


def body(ftype, sub, data, length=None):
    n = len(data) if length is None else length
    return frame(ftype, struct.pack("<HH", sub, n) + data)


def video(data, version=2, length=None):
    head = bytearray(192)
    struct.pack_into("<HxBIqqqqHHB", head, 0, version, 1, 7, 1, 2, 3, 4, 1920, 1080, 1)
    struct.pack_into("<I", head, 48, len(data) if length is None else length)
    return frame(1, bytes(head) + data)


def audio(data, version=1):
    head = bytearray(16)
    struct.pack_into("<HB", head, 0, version, 3)
    struct.pack_into("<I", head, 12, len(data))
    return frame(2, bytes(head) + data)


def seed(name, block, stream):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([block]) + stream)


def main():
    os.makedirs(OUT, exist_ok=True)
    ctl = body(3, 1, b"MorvaCG\0" + b"x" * 8)
    seed("one_control", 0, ctl)
    seed("all_types", 0, ctl + body(4, 2, b"out") + body(5, 1, b"\x02\x00" * 6) + body(6, 1, b"ime!")
         + video(b"\x00\x00\x00\x01" * 40) + audio(b"\xff\xf1" * 20))
    seed("split_small_blocks", 7, video(bytes(range(256)) * 4) + ctl)
    seed("split_one_byte", 1, ctl + body(6, 3, b"abc"))
    seed("junk_then_frame", 0, b"0123456789" + ctl)
    seed("bad_trailer_then_frame", 0, b"zz" + frame(3, b"\x01\x00\x02\x00ab", trailer=99) + ctl)
    seed("bad_tail_magic", 0, frame(3, b"\x01\x00\x00\x00", tail=0x12345678) + ctl)
    seed("oversized_header", 0, struct.pack("<IIII", MAGIC, 1, 0xA00001, 3) + ctl)
    seed("version_mismatch", 0, frame(3, b"\x01\x00\x00\x00", version=2) + ctl)
    seed("inner_lengths_off", 0, body(3, 1, b"abcd", length=3) + video(b"v" * 10, version=3)
         + video(b"v" * 10, length=9) + audio(b"a" * 4, version=2) + frame(7, b"seven") + ctl)
    seed("empty_payload", 0, frame(3, b"") + ctl)
    # Totals below the envelope whose "trailer" fields happen to match.
    short = struct.pack("<IIII", MAGIC, 1, 16, 3)
    seed("total_below_envelope", 0, short + struct.pack("<II", 16, TAIL) + ctl)
    seed("total_zero", 0, struct.pack("<IIII", MAGIC, 1, 0, 3) + b"\0" * 16 + ctl)
    seed("partial_header", 3, ctl[:20])
    seed("magic_bytes_in_junk", 5, b"\x13\x11\x90\x19" * 12 + ctl)


if __name__ == "__main__":
    main()
