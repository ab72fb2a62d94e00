/*
 * Decodes UTF-8 into one wide unit per code point and encodes wide text back into UTF-8. The
 * decoder takes the sequence length and the range of the second byte from the lead byte, then adds
 * six bits per continuation byte. The encoder decides which code point a unit or pair stands for
 * and leaves the byte layout to appendUtf8(). Replaced input is lost, so invalid text does not
 * survive a round trip.
 */
#include "launcher/common/mv_string_converter.h"

#include <cstdint>

namespace MORVA {
namespace Common {
namespace MVStringConverter {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to 0x10FFFF that is not a surrogate; the caller has checked this. U+00E9
// gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::wstring Utf8ToUtf16(const std::string& utf8) {
    std::wstring out;
    // Enough for the whole result, as every unit written uses up at least one byte.
    out.reserve(utf8.size());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = static_cast<uint8_t>(utf8[i]);
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        size_t need = 0;
        char32_t cp = 0;
        // Bounds of the second byte exclude overlong forms and surrogates, so
        // a sequence that breaks off is replaced as one maximal part.
        uint8_t lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) lo = 0x90;
            // F4 followed by 90 or more would go past U+10FFFF.
            if (lead == 0xF4) hi = 0x8F;
        } else {
            out += static_cast<wchar_t>(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const uint8_t b = static_cast<uint8_t>(utf8[j]);
            const uint8_t low = k == 0 ? lo : 0x80;
            const uint8_t high = k == 0 ? hi : 0xBF;
            if (b < low || b > high) {
                ok = false;
                break;
            }
            // For E4 B8 AD, cp goes from 4 to 0x138 to 0x4E2D.
            cp = (cp << 6) | (b & 0x3F);
        }
        out += static_cast<wchar_t>(ok ? cp : kReplacement);
        // After a break j is at the offending byte, which is then decoded afresh: E4 B8 before "z"
        // gives one U+FFFD and keeps the "z".
        i = j;
    }
    return out;
}

std::string Utf16ToUtf8(const std::wstring& utf16) {
    std::string out;
    out.reserve(utf16.size());
    const size_t n = utf16.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t unit = static_cast<uint32_t>(utf16[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n) {
            const uint32_t next = static_cast<uint32_t>(utf16[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i consumes
                // the low half.
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // Only this unit is replaced; whatever follows a lone high surrogate is looked at by
        // itself in the next round.
        if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF)
            appendUtf8(out, kReplacement);
        else
            appendUtf8(out, unit);
    }
    return out;
}

}  // namespace MVStringConverter
}  // namespace Common
}  // namespace MORVA
