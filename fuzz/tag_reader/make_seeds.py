#!/usr/bin/env python3
"""Writes the seed corpus of tag_reader (fuzz/corpus/tag_reader/) from the
tagged encoding's layout. Run from the repository root."""
import os
import struct
import zlib

OUT = "fuzz/corpus/tag_reader"


def head(tag, typ):
    return bytes([(tag << 4) | typ]) if tag < 15 else bytes([0xF0 | typ, tag])


def int_field(tag, v):
    if v == 0:
        return head(tag, 12)
    if -128 <= v <= 127:
        return head(tag, 0) + struct.pack(">b", v)
    if -32768 <= v <= 32767:
        return head(tag, 1) + struct.pack(">h", v)
    if -2**31 <= v < 2**31:
        return head(tag, 2) + struct.pack(">i", v)
    return head(tag, 3) + struct.pack(">q", v)


def string(tag, s):
    b = s.encode() if isinstance(s, str) else s
    if len(b) < 256:
        return head(tag, 6) + bytes([len(b)]) + b
    return head(tag, 7) + struct.pack(">I", len(b)) + b


def blob(tag, b):
    return head(tag, 13) + b"\x00" + int_field(0, len(b)) + b


def text_map(tag, entries):
    return head(tag, 8) + int_field(0, len(entries)) + b"".join(string(0, k) + string(1, v) for k, v in entries)


def bytes_map(tag, entries):
    return head(tag, 8) + int_field(0, len(entries)) + b"".join(string(0, k) + blob(1, v) for k, v in entries)


def struct_field(tag, fields):
    return head(tag, 10) + fields + b"\x0b"


def event_record(name, params, ms):
    return (string(0, "") + string(1, "") + string(2, name) + int_field(3, 1) + int_field(4, -1) +
            int_field(5, -1) + string(6, params) + int_field(7, ms) + int_field(8, 0))


def request_package(body):
    return (int_field(0, 2) + string(1, "7RQW2TYN4KVB8MZD") + string(2, "1.0") + string(3, "lumetac") +
            string(4, "0.1.1.1") + int_field(5, 2) + blob(6, body) + int_field(7, 3) + int_field(8, 2) +
            string(9, "Model") + string(10, "Linux 64bit"))


def response_package(result, command):
    return (int_field(0, result) + int_field(1, command) + blob(2, b"") + string(3, "") + int_field(4, 0) +
            int_field(5, 0) + int_field(6, 1 << 40) + string(7, "x"))


def packet(detail):
    fields = (int_field(1, 3) + int_field(2, 0) + int_field(3, 0) + int_field(4, 1) + string(5, "test") +
              string(6, "test") + blob(7, bytes_map(0, [("detail", detail)])) + int_field(8, 0) +
              text_map(9, []) + text_map(10, []))
    return struct.pack(">I", len(fields) + 4) + fields


def main():
    os.makedirs(OUT, exist_ok=True)
    records = head(0, 9) + int_field(0, 1) + struct_field(0, event_record("kzt_applaunched", "A1=u&A67=morva", 1700000000123))
    response = packet(struct_field(0, response_package(0, 2)))
    gz = zlib.compressobj(6, zlib.DEFLATED, 31)
    seeds = {
        "every_scalar": int_field(0, 0) + int_field(1, -1) + int_field(2, 300) + int_field(3, 70000) +
                        int_field(4, -(1 << 40)) + head(5, 4) + b"\0\0\0\0" + head(6, 5) + b"\0" * 8,
        "large_tags": int_field(15, 1) + string(20, "ab") + head(255, 12),
        "strings": string(0, "") + string(1, "a" * 255) + string(2, "b" * 256),
        "long_string_too_long": head(0, 7) + struct.pack(">I", 104857601),
        "maps": text_map(0, [("qem_version", "3.0"), ("k" * 300, "v")]) + bytes_map(1, [("detail", b"\x0c")]),
        "list_of_structs": head(0, 9) + int_field(0, 2) + struct_field(0, int_field(0, 7)) * 2,
        "nested_structs": struct_field(0, struct_field(1, struct_field(2, int_field(0, 5)))),
        "event_records": records,
        "request_package": request_package(records),
        "response_struct": struct_field(0, response_package(1, 2)),
        "response_packet": response,
        "response_packet_gzip": gz.compress(response) + gz.flush() + b"\x10" * 16,
        "response_packet_zlib": zlib.compress(response, 6),
        "socket_response": int_field(0, 0) + text_map(1, []) + blob(2, b"\x00" * 32) + string(3, "t"),
        "negative_counts": head(0, 8) + int_field(0, -1) + head(1, 9) + int_field(0, -2),
        "bad_bytes_head": head(0, 13) + b"\x01" + int_field(0, 1) + b"z",
        "invalid_types": bytes([0x0e, 0x1f, 0x20, 0x01]),
        "struct_unterminated": head(0, 10) * 64,
        "huge_map_count": head(0, 8) + int_field(0, 2**31 - 1) + string(0, "k"),
        "cut_request": request_package(records)[:40],
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
