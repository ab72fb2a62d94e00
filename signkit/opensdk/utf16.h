#pragma once

// UTF-8 <-> UTF-16 for the texts the ZK open SDK takes and gives: the
// conversions of the SDK's own interface. Sequences that are not valid
// become U+FFFD.

#include "outside/zkopensdk/bstr_text.h"

#include <string>

namespace cg::client::user::opensdk {

inline std::u16string toUtf16(const std::string& utf8) { return zkopensdk::utf8ToUtf16(utf8); }
inline std::string toUtf8(const std::u16string& utf16) { return zkopensdk::utf16ToUtf8(utf16); }

}  // namespace cg::client::user::opensdk
