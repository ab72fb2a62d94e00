#!/usr/bin/env python3
"""Writes the seed corpus of the SMBIOS table fuzzer: well-formed tables,
short, truncated and hostile ones, and entry points with their tables."""
import os
import struct
import sys


def structure(kind, formatted, strings, length=None):
    body = bytes([kind, 0]) + struct.pack('<H', 0x100 + kind) + bytes(formatted)
    body = bytes([body[0], length if length is not None else len(body)]) + body[2:]
    tail = b''.join(s + b'\0' for s in strings) + b'\0' if strings else b'\0\0'
    return body + tail


def system(strings=(b'Acme', b'Box', b'1.0', b'SN1', b'SKU', b'Fam')):
    f = bytearray(0x1B - 4)
    f[0], f[1], f[2], f[3] = 1, 2, 3, 4
    f[0x19 - 4], f[0x1A - 4] = 5, 6
    return structure(1, f, list(strings))


def board():
    f = bytearray(0x0F - 4)
    f[0], f[1], f[2], f[3], f[4], f[6] = 1, 2, 3, 4, 5, 6
    return structure(2, f, [b'Board Co', b'B1', b'rev', b'BSN', b'Tag', b'Slot'])


END = structure(127, b'', [])
GOOD = structure(0, [1, 2, 0, 0], [b'BIOS', b'1.2']) + system() + board() + END


def sm3(length):
    ep = bytearray(0x18)
    ep[0:5] = b'_SM3_'
    ep[0x0C:0x10] = struct.pack('<I', length)
    return bytes(ep).ljust(0x20, b'\0')


SEEDS = {
    'desktop': GOOD,
    'short_system': structure(1, [1, 2, 0, 3], [b'Old', b'Box', b'SN']) + END,
    'truncated': GOOD[: len(GOOD) - 20],
    'length_past_end': structure(1, [1], [b'x'], length=0xFF),
    'length_below_four': bytes([1, 2, 0, 0, 0, 0]),
    'no_double_zero': bytes([1, 4, 0, 0]) + b'Acme\0Box',
    'string_numbers_past_set': structure(1, [9] * 0x17, [b'one']) + END,
    'entry_point_cuts_table': sm3(len(system())) + system() + board(),
    'entry_point_longer_than_data': sm3(0xFFFFFFFF) + system(),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'corpus', 'smbios_table')
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
