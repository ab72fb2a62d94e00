#pragma once

#include <string>

namespace brisel {

// Upper-case hex of the first min(length, 256) bytes, each pair followed by
// separator; for "[HEX]:%s\n" log lines. A negative length or null data gives
// an empty text.
std::string toHexString(const unsigned char* data, int length, std::string separator = "");

}  // namespace brisel
