#pragma once

// UTF-8 <-> UTF-16 for the texts the ZK open SDK takes and gives.
// Sequences that are not valid become U+FFFD.

#include <string>

namespace cg::client::user::opensdk {

std::u16string toUtf16(const std::string& utf8);
std::string toUtf8(const std::u16string& utf16);

}  // namespace cg::client::user::opensdk
