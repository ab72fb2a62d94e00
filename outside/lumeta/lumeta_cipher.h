#pragma once

// Compression, padding, encryption and framing of the collector's packages.
// Pure functions over byte buffers; every one is safe to call from any
// thread. None of them logs, so no key material can reach a log.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumeta {

using Bytes = std::vector<uint8_t>;

constexpr size_t kAesBlockSize = 16;
constexpr size_t kAesKeySize = 16;
// zlib is fed and drained in steps of this many bytes.
constexpr size_t kZlibStep = 16 * 1024;
// The frame's 2-byte length counts the payload plus 4 bytes.
constexpr size_t kMaxFramePayload = 0xFFFF - 4;

// gzip (RFC 1952) of `in`: deflate level 6, window 15 bits, memory level 8,
// default strategy. False when zlib fails or memory runs out.
bool gzipCompress(const uint8_t* in, size_t size, Bytes& out);

// Inflates a zlib or gzip stream up to its end; bytes after the end (such as
// padding) are ignored. False on a data error, a dictionary request, a
// stream that stops before its end, or when memory runs out.
bool inflateAny(const uint8_t* in, size_t size, Bytes& out);

// Appends PKCS#7 padding: 1 to 16 bytes, each holding the pad count.
void pkcs7Pad(Bytes& data);

// AES-128 in CBC mode without padding of its own. `size` must be a multiple
// of 16 (false otherwise); key and iv are 16 bytes each.
bool aes128CbcEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t size, Bytes& out);
bool aes128CbcDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t size, Bytes& out);

// 2-byte big-endian length (payload + 4), the payload, CR LF. False when the
// payload is longer than kMaxFramePayload, which the length cannot carry.
bool framePayload(const Bytes& payload, Bytes& out);

}  // namespace lumeta
