#!/usr/bin/env python3
"""Writes the seed corpus of cursor_image (fuzz/corpus/cursor_image/) from the
header layout. Run from the repository root."""
import os
import struct

OUT = "fuzz/corpus/cursor_image"


def image(w, h, bpl, length=None, index=7):
    head = bytearray(72)
    struct.pack_into("<I", head, 12, index)
    struct.pack_into("<ii", head, 40, 1, 2)
    struct.pack_into("<iii", head, 52, w, h, bpl)
    if length is None:
        length = 72 + bpl * h
    return (bytes(head) + bytes((i * 7) & 0xFF for i in range(length)))[:length]


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "cursor_32x32": image(32, 32, 128),
        "padded_rows": image(3, 2, 16),
        "one_byte_short": image(32, 32, 128, 4167),
        "header_only": image(32, 32, 128, 72),
        "huge_width": image(0x7FFFFFFF, 1, 4, 80),
        "short_stride": image(32, 32, 127),
        "wrapping_stride": image(1, 4, 0x40000000, 72),
        "tiny": b"\x01\x02\x03",
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
