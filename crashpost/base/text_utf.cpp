/*
 * Validates UTF-8 and converts between UTF-8 and UTF-16. One strict decoder serves both the
 * validity checks and the conversion to UTF-16, so they agree on what is invalid: the checks stop
 * there, while the conversion puts in U+FFFD and goes on.
 */
#include "crashpost/base/text_utf.h"

#include <cstdint>

namespace crashpost {
namespace {

// Decodes one sequence at text[0..bytes): its length, or 0 when invalid.
size_t decodeOne(const unsigned char* text, size_t bytes, uint32_t* code) {
    // Reads the lead byte without a check, so callers must pass at least one byte.
    unsigned char lead = text[0];
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    size_t length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Tested before the continuation bytes are read, so a sequence cut off at the end is never
    // read past.
    if (length > bytes) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (text[i] & 0x3F);
    }
    // The minimum rejects overlong forms, such as C0 80 for 0. Surrogates and values above
    // U+10FFFF are not valid in UTF-8 either.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return length;
}

}  // namespace

size_t validUtf8Prefix(const char* text, size_t bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    while (at < bytes) {
        uint32_t code = 0;
        size_t length = decodeOne(p + at, bytes - at, &code);
        if (length == 0) break;
        at += length;
    }
    return at;
}

bool isValidUtf8(const char* text, size_t bytes) { return validUtf8Prefix(text, bytes) == bytes; }

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // Enough for any input, as no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t at = 0;
    while (at < text.size()) {
        uint32_t code = 0;
        size_t length = decodeOne(p + at, text.size() - at, &code);
        if (length == 0) {
            code = 0xFFFD;
            // Skips one byte only, so decoding resumes at the next one; a cut-off E2 82 gives two
            // U+FFFD.
            length = 1;
        }
        at += length;
        if (code >= 0x10000) {
            // U+1F600 becomes 0xF600 here, which splits into 0xD83D and 0xDE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // low half is then skipped.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            // A surrogate without its partner becomes U+FFFD, so the output stays valid UTF-8.
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

}  // namespace crashpost
