/*
 * Computes MD5 digests with OpenSSL's EVP interface, either over a buffer in one call or over a
 * file read in pieces. Both entry points check their arguments first, report each failure through
 * report_log and pass the 16 digest bytes to writeHex. That happens only after hashing has
 * succeeded, so a failed call leaves the caller's text untouched.
 */
#include "gamelink/util/md5.h"

#include "gamelink/report/report_log.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>

namespace {

const char kSource[] = "cg/client/util/md5";
constexpr int kHexLength = 32;

// Needs 16 readable bytes and room for 33 characters; the callers check the latter. The high half
// of each byte comes first, so 0xd4 becomes "d4".
void writeHex(const unsigned char* digest, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[kHexLength] = '\0';
}

}  // namespace

extern "C" {

int md5_buffer(const void* data, int len, char* out, int outLen) {
    if (!data || !out || len <= 0 || outLen < kHexLength + 1) {
        report_log(REPORT_LOG_INFO, kSource, "md5_buffer", __LINE__, "param is invalid");
        return -1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, static_cast<size_t>(len), digest, &digestLength, EVP_md5(), nullptr) != 1) {
        report_log(REPORT_LOG_INFO, kSource, "md5_buffer", __LINE__, "MD5 failed");
        return -1;
    }
    writeHex(digest, out);
    return 0;
}

int md5_file(const char* path, char* out, int outLen) {
    if (!path || !*path || !out || outLen < kHexLength + 1) {
        report_log(REPORT_LOG_INFO, kSource, "md5_file", __LINE__, "param is invalid");
        return -1;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts null, so one branch covers both a failed allocation and a failed
    // init.
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        report_log(REPORT_LOG_INFO, kSource, "md5_file", __LINE__, "MD5_Init failed");
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        report_log(REPORT_LOG_INFO, kSource, "md5_file", __LINE__, "fopen %s failed", path);
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    int result = 0;
    unsigned char chunk[1024];
    while (true) {
        size_t n = std::fread(chunk, 1, sizeof(chunk), file);
        // A count of zero means either the end or a read error, and ferror tells them apart. A
        // 1024-byte file gets here on its second read, because the first one filled the chunk
        // without meeting the end. An empty file gets here at once and yields the digest of no
        // data.
        if (n == 0) {
            int error = std::ferror(file);
            report_log(REPORT_LOG_INFO, kSource, "md5_file", __LINE__, "ferror return %d", error);
            if (error) result = -1;
            break;
        }
        if (EVP_DigestUpdate(ctx, chunk, n) != 1) {
            report_log(REPORT_LOG_INFO, kSource, "md5_file", __LINE__, "MD5_Update failed");
            result = -1;
            break;
        }
        // A short last chunk has already set the end flag, which saves another read.
        if (std::feof(file)) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (result == 0 && EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1) result = -1;
    std::fclose(file);
    EVP_MD_CTX_free(ctx);
    if (result == 0) writeHex(digest, out);
    return result;
}

}  // extern "C"
