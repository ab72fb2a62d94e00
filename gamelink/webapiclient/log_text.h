#pragma once

// Texts from the service made fit for a log line: the value of every member
// whose name marks a secret (session keys, tokens, access and pre-codes,
// signatures, passwords) is masked, and the text is cut to a short prefix on
// a UTF-8 boundary, with its full length noted when cut. Works on any bytes:
// JSON, cut-off JSON or plain text.

#include <cstddef>
#include <string>

namespace cg {
namespace client {
namespace webapi {

constexpr size_t kLogTextMaxBytes = 96;

std::string logText(const std::string& text, size_t maxBytes = kLogTextMaxBytes);

}  // namespace webapi
}  // namespace client
}  // namespace cg
