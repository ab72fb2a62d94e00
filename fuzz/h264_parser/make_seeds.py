#!/usr/bin/env python3
"""Writes the seed corpus of the h264_parser fuzz target: small streams of
parameter sets and slice headers (first byte: the fuzzer's mode byte)."""
import os
import sys


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits += [(v >> i) & 1 for i in range(n - 1, -1, -1)]

    def ue(self, v):
        x = v + 1
        n = x.bit_length() - 1
        self.u(n, 0)
        self.u(n + 1, x)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def rbsp(self):
        b = self.bits + [1]
        b += [0] * (-len(b) % 8)
        return bytes(int("".join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))


def nal(ref, typ, payload):
    out = bytearray(b"\0\0\0\1" + bytes([(ref << 5) | typ]))
    zeros = 0
    for c in payload:
        if zeros >= 2 and c <= 3:
            out.append(3)
            zeros = 0
        out.append(c)
        zeros = zeros + 1 if c == 0 else 0
    return bytes(out)


def sps(poc_type, profile=66):
    w = Bits()
    w.u(8, profile); w.u(8, 0); w.u(8, 30); w.ue(0)
    if profile == 100:
        w.ue(1); w.ue(0); w.ue(0); w.u(1, 0); w.u(1, 0)
    w.ue(0); w.ue(poc_type)
    if poc_type == 0:
        w.ue(2)
    elif poc_type == 1:
        w.u(1, 0); w.se(-1); w.se(1); w.ue(2); w.se(2); w.se(4)
    w.ue(3); w.u(1, 0); w.ue(19); w.ue(14); w.u(1, 1); w.u(1, 1); w.u(1, 0); w.u(1, 0)
    return nal(3, 7, w.rbsp())


def pps(cabac=0, t8x8=None):
    w = Bits()
    w.ue(0); w.ue(0); w.u(1, cabac); w.u(1, 0); w.ue(0); w.ue(0); w.ue(0); w.u(1, 0); w.u(2, 0)
    w.se(0); w.se(0); w.se(0); w.u(1, 1); w.u(1, 0); w.u(1, 0)
    if t8x8 is not None:
        w.u(1, t8x8); w.u(1, 0); w.se(0)
    return nal(3, 8, w.rbsp())


def slice_(idr, frame_num, poc_type, lsb=0, mmco=(), ref=2, slice_type=None, cabac=0):
    w = Bits()
    st = slice_type if slice_type is not None else (7 if idr else 5)
    w.ue(0); w.ue(st); w.ue(0); w.u(4, frame_num)
    if idr:
        w.ue(0)
    if poc_type == 0:
        w.u(6, lsb)
    if poc_type == 1:
        w.se(0)
    if st % 5 == 1:
        w.u(1, 1)
    if st % 5 in (0, 1):
        w.u(1, 0); w.u(1, 0)
        if st % 5 == 1:
            w.u(1, 0)
    if ref:
        if idr:
            w.u(1, 0); w.u(1, 1 if mmco else 0)
        else:
            w.u(1, 1 if mmco else 0)
            for m in mmco:
                w.ue(m[0])
                for v in m[1:]:
                    w.ue(v)
            if mmco:
                w.ue(0)
    if cabac and st % 5 != 2:
        w.ue(0)
    w.se(0); w.ue(1)
    w.u(32, 0x5A5A5A5A)
    return nal(ref, 5 if idr else 1, w.rbsp())


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "poc0_p": b"\x00" + sps(0) + pps() + slice_(True, 0, 0) + slice_(False, 1, 0, 2) + slice_(False, 2, 0, 4),
        "poc1_b": b"\x01" + sps(1) + pps() + slice_(True, 0, 1) + slice_(False, 1, 1) +
                  slice_(False, 2, 1, ref=0, slice_type=6),
        "poc2_long": b"\x80" + sps(2, 100) + pps(1, 1) + slice_(True, 0, 2, mmco=[1], cabac=1) +
                     slice_(False, 1, 2, mmco=[(4, 3), (6, 1)], cabac=1) +
                     slice_(False, 2, 2, mmco=[(3, 0, 2), (2, 1)], cabac=1) +
                     slice_(False, 3, 2, mmco=[(5,)], cabac=1),
        "many_slices": b"\x3f" + sps(2) + pps() + slice_(True, 0, 2) * 30,
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "h264_parser"))
