/*
 * Converts bytes to Base64, URL-encoded and hexadecimal text, and computes MD5 through OpenSSL.
 * The functions keep no state, and they take bytes as unsigned so that shifts and table indexes
 * never see a negative value.
 */
#include "crashpost/base/text_encoding.h"

#include <openssl/evp.h>

#include <cstring>

namespace crashpost {

std::string base64Encode(const void* data, size_t bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((bytes + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes make 24 bits, read as four 6-bit indexes from the top.
    for (; i + 3 <= bytes; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left. The single byte "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
    if (i < bytes) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < bytes) v |= uint32_t{in[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            strchr("-_.!~*'()", c) != nullptr) {
            // strchr also finds the terminating zero of its string, so a zero byte gets this far
            // and must still become "%00".
            if (c != '\0') {
                out += static_cast<char>(c);
                continue;
            }
        }
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string md5Digest(const void* data, size_t bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // On failure the result is 16 zero bytes, so callers get the same length either way.
    if (EVP_Digest(data, bytes, digest, &length, EVP_md5(), nullptr) != 1 || length != kMd5DigestBytes)
        return std::string(kMd5DigestBytes, '\0');
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string upperHex(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace crashpost
