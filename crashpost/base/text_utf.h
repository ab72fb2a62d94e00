#pragma once

// UTF-8 and UTF-16 at the tool's edges: the crashed process hands over
// UTF-8, the log file stores UTF-16.

#include <cstddef>
#include <string>

namespace crashpost {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const char* text, size_t bytes);
inline bool isValidUtf8(const std::string& text) { return isValidUtf8(text.data(), text.size()); }

// The bytes of the longest valid UTF-8 prefix of `text`.
size_t validUtf8Prefix(const char* text, size_t bytes);

// Invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(const std::string& text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace crashpost
