#pragma once

// Percent-encoding, Base64, RSA public-key encryption and MD5, over Botan 2.
//
// Threads: any; no state between calls.

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {
namespace MVCrypto {

// Every byte but the ASCII letters, digits, "-", "_", "." and "~" becomes
// "%" and two upper-case hex digits (RFC 3986), the bytes of UTF-8
// sequences included.
MVCOMMON_API std::string EncodeURL(const std::string& text);
// The inverse of EncodeURL: each "%" and two hex digits (either case)
// becomes its byte; any other text, a "%" without two hex digits included,
// is kept as it stands.
MVCOMMON_API std::string DecodURL(const std::string& text);

// RFC 4648 Base64 with "=" padding and no line breaks.
MVCOMMON_API std::string Base64Encode(std::vector<uint8_t> data);
// White space inside the text is skipped. Throws Botan::Invalid_Argument (a
// std::exception) for text that is no Base64; nothing partial.
MVCOMMON_API std::vector<uint8_t> Base64Decode(const std::string& text);

// RSAES-PKCS1-v1_5 ("EME-PKCS1-v1_5") of `data` in one block under the
// public key `publicKey` (a PEM or DER SubjectPublicKeyInfo); the result has
// the modulus length (256 bytes for a 2048-bit key) and differs per call
// (random padding). Throws Botan's exception (a std::exception) for a key
// that is no RSA public key or data longer than the modulus less 11 bytes.
MVCOMMON_API std::vector<uint8_t> RSAEncrypt(const std::string& publicKey, const std::vector<uint8_t>& data);

// MD5 as 32 upper-case hex digits.
MVCOMMON_API std::string MD5(const std::vector<uint8_t>& data);
MVCOMMON_API std::string MD5(const std::string& text);

}  // namespace MVCrypto
}  // namespace Common
}  // namespace MORVA
