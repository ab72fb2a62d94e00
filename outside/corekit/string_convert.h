#pragma once

// Text helpers of corekit.
//
// Wide texts are std::wstring. On this platform wchar_t holds 32 bits, so a
// wide text holds one code point per unit; a UTF-16 surrogate pair found in a
// wide text is still taken as the one code point it encodes. Invalid input
// (bad UTF-8, a lone surrogate, a value above U+10FFFF) becomes U+FFFD.

#include "outside/corekit/corekit_export.h"

#include <string>
#include <vector>

namespace corekit {

// The "ANSI" code page of this platform is UTF-8: every code page argument
// (callers pass 65001) converts between UTF-8 and wide text.
COREKIT_API std::string UnicodeToANSI(const std::wstring& text, unsigned int codePage);
COREKIT_API std::wstring ANSIToUnicode(const std::string& text, unsigned int codePage);

// Percent-encodes every byte except ALPHA, DIGIT, "-", ".", "_" and "~"
// (upper-case hex), for a query value.
COREKIT_API std::string UrlEncodeString(const std::string& text);

namespace string_util {

// The parts of text between the occurrences of separator, empty parts
// included ("1920x1080" at "x" gives "1920" and "1080"). An empty text gives
// no part; an empty separator gives the whole text as its one part.
COREKIT_API std::vector<std::string> splitStringA(const std::string& text, const std::string& separator);

}  // namespace string_util

}  // namespace corekit
