/*
 * Compresses, pads, encrypts and frames byte buffers with zlib and OpenSSL. The functions with an
 * out parameter build their result in a local buffer and move it over at the end, so a false
 * return leaves out as it was, and the input may lie inside out. The steps fit together by size:
 * encryption takes whole blocks, which pkcs7Pad supplies, while decryption leaves the padding in
 * place, and inflateAny ignores it because it stops where the stream ends.
 */
#include "outside/lumeta/lumeta_cipher.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <limits>
#include <memory>
#include <new>

namespace lumeta {

namespace {

constexpr int kGzipLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 15-bit window, gzip wrapper
constexpr int kAnyWindowBits = 15 + 32;   // zlib or gzip header, detected
constexpr int kMemLevel = 8;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool aes128Cbc(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t size,
               Bytes& out) {
    if (key == nullptr || iv == nullptr || (in == nullptr && size > 0)) return false;
    if (size % kAesBlockSize != 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    // Turned off because callers pad for themselves; left on, OpenSSL would add padding when
    // encrypting and check and strip it when decrypting.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes result;
    try {
        // OpenSSL may ask for one spare block of output: 32 bytes get a 48-byte buffer, cut back
        // to 32 below.
        result.resize(size + kAesBlockSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    int n = 0, tail = 0;
    if (size > 0 && EVP_CipherUpdate(ctx.get(), result.data(), &n, in, static_cast<int>(size)) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), result.data() + n, &tail) != 1) return false;
    result.resize(static_cast<size_t>(n + tail));
    out = std::move(result);
    return true;
}

}  // namespace

bool gzipCompress(const uint8_t* in, size_t size, Bytes& out) {
    if (in == nullptr && size > 0) return false;
    z_stream zs{};
    if (deflateInit2(&zs, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    Bytes result;
    bool ok = true;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(size);  // the packets are far below 4 GiB
    try {
        int rc = Z_OK;
        // Z_FINISH is repeated with an emptied buffer until the stream ends, so 40000 bytes of
        // output come as 16384, 16384 and 7232. A buffer error isn't fatal here, as the next round
        // brings new room.
        while (rc != Z_STREAM_END) {
            uint8_t step[kZlibStep];
            zs.next_out = step;
            zs.avail_out = sizeof(step);
            rc = deflate(&zs, Z_FINISH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                ok = false;
                break;
            }
            result.insert(result.end(), step, step + (sizeof(step) - zs.avail_out));
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    deflateEnd(&zs);
    if (ok) out = std::move(result);
    return ok;
}

bool inflateAny(const uint8_t* in, size_t size, Bytes& out) {
    if (in == nullptr && size > 0) return false;
    if (size > std::numeric_limits<uInt>::max()) return false;
    z_stream zs{};
    if (inflateInit2(&zs, kAnyWindowBits) != Z_OK) return false;
    Bytes result;
    bool ok = false;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(size);
    try {
        // A full output buffer may hide more pending output, so the loop goes on even with no
        // input left; if nothing is pending, zlib answers with a buffer error and the stream
        // counts as cut short.
        for (;;) {
            uint8_t step[kZlibStep];
            zs.next_out = step;
            zs.avail_out = sizeof(step);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) break;  // data, dictionary, memory or buffer error
            result.insert(result.end(), step, step + (sizeof(step) - zs.avail_out));
            if (rc == Z_STREAM_END) {
                ok = true;
                break;
            }
            // Nothing left to read and the output was not full: the stream
            // stops before its end.
            if (zs.avail_in == 0 && zs.avail_out != 0) break;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    inflateEnd(&zs);
    if (ok) out = std::move(result);
    return ok;
}

void pkcs7Pad(Bytes& data) {
    // 20 bytes get 12 bytes of value 12; 32 bytes get a whole block of 16, so the last byte always
    // gives the pad count.
    const uint8_t pad = static_cast<uint8_t>(kAesBlockSize - data.size() % kAesBlockSize);
    data.insert(data.end(), pad, pad);
}

bool aes128CbcEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t size, Bytes& out) {
    return aes128Cbc(true, key, iv, in, size, out);
}

bool aes128CbcDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t size, Bytes& out) {
    return aes128Cbc(false, key, iv, in, size, out);
}

bool framePayload(const Bytes& payload, Bytes& out) {
    if (payload.size() > kMaxFramePayload) return false;
    // A 300-byte payload gives 304 (0x0130), written as 01 30; the limit of 65531 gives 65535, the
    // largest value two bytes hold.
    const size_t total = payload.size() + 4;
    Bytes frame;
    frame.reserve(total);
    frame.push_back(static_cast<uint8_t>(total >> 8));
    frame.push_back(static_cast<uint8_t>(total));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(0x0D);
    frame.push_back(0x0A);
    out = std::move(frame);
    return true;
}

}  // namespace lumeta
