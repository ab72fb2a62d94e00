/*
 * Converts between wide text and UTF-8, percent-encodes bytes and splits strings. Both converters
 * walk their input once and report no errors: input that does not form a valid code point comes
 * out as kReplacement. Their code page parameters are unnamed and have no effect. UnicodeToANSI
 * has to replace lone surrogates and too large values before it calls appendUtf8, which encodes
 * whatever number it is given.
 */
#include "outside/corekit/string_convert.h"

namespace corekit {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The size of cp picks one to four bytes, the lead byte taking the top bits and each later byte
// six more. U+4E91 is below 0x10000 and becomes E4 BA 91.
void appendUtf8(std::string& out, char32_t cp) {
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

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string UnicodeToANSI(const std::wstring& text, unsigned int) {
    std::string out;
    out.reserve(text.size() * 4);  // the longest UTF-8 form of one unit
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t u = static_cast<char32_t>(text[i]);
        // A pair uses up two units: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The bounds
        // test comes before the look at the next unit, so a high surrogate at the end of the text
        // falls through to the replacement.
        if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(static_cast<char32_t>(text[i + 1]))) {
            char32_t low = static_cast<char32_t>(text[++i]);
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        } else if (isHighSurrogate(u) || isLowSurrogate(u) || u > 0x10FFFF) {
            u = kReplacement;
        }
        appendUtf8(out, u);
    }
    return out;
}

std::wstring ANSIToUnicode(const std::string& text, unsigned int) {
    std::wstring out;
    out.reserve(text.size());  // never more units than bytes
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        int extra;
        char32_t cp;
        char32_t minimum;
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1, cp = b & 0x1F, minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2, cp = b & 0x0F, minimum = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3, cp = b & 0x07, minimum = 0x10000;
        } else {
            // Reached for a stray continuation byte (80..BF), for C0 and C1, which could only
            // start overlong forms, and for F5..FF, which would lie beyond U+10FFFF. One byte is
            // skipped.
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra); ++j) {
            if (i + j >= n || (s[i + j] & 0xC0) != 0x80) break;
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        if (j <= static_cast<size_t>(extra)) {
            // A sequence cut short: one replacement, go on at the byte that broke it.
            out.push_back(static_cast<wchar_t>(kReplacement));
            // j counts the bytes accepted so far, lead included. For E4 41 it is 1, so 41 is read
            // next as "A".
            i += j;
            continue;
        }
        // The sequence is complete here but may still encode a forbidden value: E0 80 80 gives 0,
        // below the minimum 0x800, and F4 90 80 80 gives 0x110000. Each becomes one replacement
        // for the whole sequence.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
        out.push_back(static_cast<wchar_t>(cp));
        i += j;
    }
    return out;
}

std::string UrlEncodeString(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps c >> 4 within 0..15 for bytes from 0x80 up, as the index into kHex
    // requires.
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

namespace string_util {

std::vector<std::string> splitStringA(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    if (separator.empty()) {
        parts.push_back(text);
        return parts;
    }
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        // Continues behind the separator, so matches do not overlap. "a,,b" at "," gives "a", ""
        // and "b", and "a," ends with an empty part because start then equals the text's size.
        start = at + separator.size();
    }
}

}  // namespace string_util

}  // namespace corekit
