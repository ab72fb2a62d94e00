#!/usr/bin/env python3
"""Writes the seed corpus of game_server_messages
(fuzz/corpus/game_server_messages/) from the message layouts. Run from the
repository root."""
import os
import struct

OUT = "fuzz/corpus/game_server_messages"
MAGIC, TAIL = 0x19901113, 0x20200413


def frame(ftype, payload):
    n = len(payload) + 24
    return struct.pack("<IIII", MAGIC, 1, n, ftype) + payload + struct.pack("<II", n, TAIL)


def body(ftype, sub, data):
    return frame(ftype, struct.pack("<HH", sub, len(data)) + data)


def seed(name, stream):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(stream)


def main():
    os.makedirs(OUT, exist_ok=True)
    seed("shake", body(3, 1, b"MorvaCG\0" + b"\x01\0\0\0"))
    seed("shake_bad_tag", body(3, 1, b"MorvaXX\0"))
    seed("algorithm_rsa", body(5, 1, struct.pack("<HHII", 2, 64, 6, 1)))
    seed("algorithm_short", body(5, 1, b"\x02\x00" * 5))
    seed("algorithm_key_lengths", body(5, 1, struct.pack("<HHII", 2, 30, 6, 1))
         + body(5, 1, struct.pack("<HHII", 2, 300, 6, 1)) + body(5, 1, struct.pack("<HHII", 2, 65535, 6, 1)))
    seed("key_then_blob_beyond", body(5, 1, struct.pack("<HHII", 2, 64, 6, 1))
         + body(5, 2, struct.pack("<H", 256) + b"\x42" * 256) + body(5, 2, struct.pack("<H", 300) + b"x"))
    seed("key_without_algorithm", body(5, 2, struct.pack("<H", 4) + b"abcd"))
    seed("controls", body(3, 3, struct.pack("<HHI", 1, 2, 0)) + body(3, 4, b"\0\1\0\0")
         + body(3, 10, struct.pack("<ff", 0.5, 0.5)) + body(3, 12, b"c" * 36) + body(3, 13, b"\1\0\0\0")
         + body(3, 14, b"\1\0\0\0") + body(3, 11, struct.pack("<HBBHH", 30, 1, 1, 1280, 720))
         + body(3, 7, b"\0" * 8) + body(3, 9, b"\3" + b"\0" * 11) + body(3, 2, b""))
    seed("urls", body(3, 15, struct.pack("<I", 19) + b"https://example.com")
         + body(3, 15, struct.pack("<I", 0xFFFFFFFF) + b"http://x") + body(3, 15, struct.pack("<I", 5) + b"file:"))
    seed("exits", body(3, 8, struct.pack("<IB3x", 1001, 0)) + body(3, 8, struct.pack("<IB3x", 1002, 1))
         + body(3, 8, struct.pack("<IB3x", 7, 0)))
    seed("audio_streams", body(3, 5, struct.pack("<BBBBI", 1, 1, 2, 0, 48000)) + body(3, 6, b"\1\0\0\0")
         + body(3, 5, struct.pack("<BBBBI", 1, 2, 17, 0, 0)))
    seed("ime_and_output", body(6, 1, b"\1\0\0\0") + body(6, 2, struct.pack("<ffff", 1, 2, 3, 0))
         + body(6, 2, b"\0" * 12) + body(4, 1, b"\0\1\0\0\x10\0\x20\0") + body(4, 1, b"\0" * 7))


if __name__ == "__main__":
    main()
