#pragma once

// The conversion between UTF-8 and wide text that every boundary to wide
// text goes through.
//
// On this platform wchar_t holds 32 bits, so a wide text holds one code point
// per unit; a UTF-16 surrogate pair met in a wide text is still taken as the
// one code point it encodes. Nothing fails: an invalid UTF-8 sequence (each
// maximal invalid part), a lone surrogate or a unit above U+10FFFF becomes
// U+FFFD, so an empty result means an empty input.
//
// Threads: any; no state.

#include <string>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {
namespace MVStringConverter {

MVCOMMON_API std::wstring Utf8ToUtf16(const std::string& utf8);
MVCOMMON_API std::string Utf16ToUtf8(const std::wstring& utf16);

}  // namespace MVStringConverter
}  // namespace Common
}  // namespace MORVA
