#pragma once

// The encodings of the tool's wire texts: standard Base64 with "=" padding,
// the URL encoding of the upload (letters, digits and "-_.!~*'()" stay,
// every other byte becomes "%" and two upper-case hexadecimal digits), and
// MD5 digests.

#include <cstddef>
#include <string>

namespace crashpost {

std::string base64Encode(const void* data, size_t bytes);
std::string urlEncode(const std::string& text);

constexpr size_t kMd5DigestBytes = 16;
// The 16 digest bytes of `bytes` bytes at `data`.
std::string md5Digest(const void* data, size_t bytes);
// 32 upper-case hexadecimal digits of a digest (or any bytes).
std::string upperHex(const std::string& bytes);

}  // namespace crashpost
