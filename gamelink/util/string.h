#pragma once

// Conversion between wide text and UTF-8 for the client core and its
// callers. Wide texts are std::wstring (32-bit units on this platform; UTF-16
// surrogate pairs inside are understood too). Nothing is ever cut: the
// conversion sizes its buffer for the longest form of every unit. When the
// buffer cannot be allocated they log "no enough memory" (error level) and
// return an empty text.

#include "gamelink/gamelink_export.h"

#include <string>

namespace cg {
namespace client {
namespace util {

GAMELINK_API std::string string_unicode_to_utf8(const std::wstring& text);
GAMELINK_API std::wstring string_utf8_to_unicode(const std::string& text);

}  // namespace util
}  // namespace client
}  // namespace cg
