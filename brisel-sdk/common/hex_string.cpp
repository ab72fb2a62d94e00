/*
 * Turns bytes into hex text by looking up each half byte in a digit table.
 */
#include "brisel-sdk/common/hex_string.h"

namespace brisel {

namespace {
constexpr int kMaxHexBytes = 256;
}

std::string toHexString(const unsigned char* data, int length, std::string separator) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    if (data == nullptr || length <= 0) return out;
    int n = length < kMaxHexBytes ? length : kMaxHexBytes;
    // Two digits plus the separator per byte: 2 bytes with " " reserve 6 characters, so appending
    // need not reallocate.
    out.reserve(static_cast<size_t>(n) * (2 + separator.size()));
    for (int i = 0; i < n; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
        out += separator;
    }
    return out;
}

}  // namespace brisel
