/*
 * Turns bytes into Base64 text and back in the caller's buffer, allocating nothing. Both
 * directions check the arguments, work out the output size and compare it with the capacity before
 * writing, so a buffer that is too short stays untouched. kAlphabet maps a 6-bit value to its
 * character, and valueOf maps it back or answers -1.
 */
#include "outside/corekit/base64.h"

#include "outside/corekit/corekit_errors.h"

namespace corekit {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int base64_encode(const unsigned char* in, unsigned int length, char* out, unsigned int* outLength) {
    if (!in || !out || !outLength) return kBase64ErrBadArgument;
    // Widened to 64 bits so that rounding up cannot wrap for a length near the unsigned int limit.
    // 16 bytes need 18 / 3 * 4 = 24 characters.
    unsigned long long needed = (static_cast<unsigned long long>(length) + 2) / 3 * 4;
    if (needed > *outLength) return kBase64ErrNoSpace;
    unsigned int o = 0;
    for (unsigned int i = 0; i < length; i += 3) {
        unsigned int rest = length - i;
        unsigned int v = in[i] << 16;
        if (rest > 1) v |= in[i + 1] << 8;
        if (rest > 2) v |= in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = rest > 2 ? kAlphabet[v & 63] : '=';
    }
    if (o < *outLength) out[o] = '\0';
    *outLength = o;
    return kBase64Ok;
}

int base64_decode(const char* in, unsigned int length, unsigned char* out, unsigned int* outLength) {
    if (!in || !out || !outLength) return kBase64ErrBadArgument;
    if (length % 4 != 0) return kBase64ErrBadInput;
    unsigned int padding = 0;
    if (length >= 4 && in[length - 1] == '=') padding = in[length - 2] == '=' ? 2 : 1;
    // "Zg==" gives 4 / 4 * 3 - 2 = 1 byte.
    unsigned int needed = length / 4 * 3 - padding;
    if (needed > *outLength) return kBase64ErrNoSpace;
    unsigned int o = 0;
    for (unsigned int i = 0; i < length; i += 4) {
        bool last = i + 4 == length;
        int v[4];
        for (int k = 0; k < 4; ++k) {
            bool padded = last && k >= 4 - static_cast<int>(padding);
            v[k] = padded ? 0 : valueOf(in[i + k]);
            // Also catches '=' outside the counted padding, as in "Z===". Earlier groups may
            // already be in out by then, while outLength still holds the capacity.
            if (v[k] < 0) return kBase64ErrBadInput;
        }
        unsigned int bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out[o++] = static_cast<unsigned char>(bits >> 16);
        if (!last || padding < 2) out[o++] = static_cast<unsigned char>(bits >> 8);
        if (!last || padding < 1) out[o++] = static_cast<unsigned char>(bits);
    }
    *outLength = o;
    return kBase64Ok;
}

}  // namespace corekit
