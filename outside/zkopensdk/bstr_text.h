/*
 * Converts strings between the two encodings by passing through single code points. Each converter
 * walks its input once, decodes one character or settles on the replacement, and hands the result
 * to the append helper of the other encoding. Neither reports an error: bad input only shows up as
 * U+FFFD in the output, and an empty string gives an empty string.
 */
#pragma once

// UTF-8 <-> UTF-16 for the SDK's texts (its BSTRs are UTF-16), for both
// sides of the interface: the SDK itself and the programs that call it.
// Sequences that are not valid become U+FFFD.

#include <cstdint>
#include <string>

namespace zkopensdk {

namespace text_detail {

// Expects a code point of at most 0x10FFFF that is not a surrogate; nothing is checked here, the
// callers filter first.
inline void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

inline void appendUtf16(std::u16string& out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // A surrogate pair carries 20 bits, ten in each half. U+1F600 leaves 0xF600, which gives
        // 0xD83D and 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace text_detail

inline std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // Enough for every input, since no sequence yields more UTF-16 units than it has bytes (four
    // bytes give two units).
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        uint32_t cp = text_detail::kReplacement;
        size_t len = 1;
        if (c < 0x80) {
            // Lead bytes 0xC0 and 0xC1 could only start overlong forms and those above 0xF4 only
            // values past 0x10FFFF, so they fall through with stray continuation bytes as one-byte
            // errors.
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            len = 4;
        }
        if (len > 1) {
            if (i + len > n) {
                // A sequence cut off by the end of the text gives up only its lead byte; the bytes
                // after it are judged on their own.
                len = 1;
            } else {
                // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x0F, and cp
                // goes 0x2, 0x82, 0x20AC.
                cp = c & (0x7F >> len);
                for (size_t k = 1; k < len; ++k) {
                    if ((p[i + k] & 0xC0) != 0x80) {
                        cp = text_detail::kReplacement;
                        len = 1;
                        break;
                    }
                    cp = (cp << 6) | (p[i + k] & 0x3F);
                }
                const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
                // A well-formed but forbidden sequence keeps its len, so E0 80 80 becomes one
                // U+FFFD, not three.
                if (len > 1 && (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
                    cp = text_detail::kReplacement;
                }
            }
            if (len == 1) cp = text_detail::kReplacement;
        }
        text_detail::appendUtf16(out, cp);
        i += len;
    }
    return out;
}

inline std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Skips the low half, which is already part of cp.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = text_detail::kReplacement;
        }
        text_detail::appendUtf8(out, cp);
    }
    return out;
}

}  // namespace zkopensdk
