#include "launcher/common/mv_crypto.h"

#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/pk_keys.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>
#include <memory>

namespace MORVA {
namespace Common {
namespace MVCrypto {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string md5Of(const uint8_t* data, size_t size) {
    std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw("MD5");
    hash->update(data, size);
    const Botan::secure_vector<uint8_t> digest = hash->final();
    return Botan::hex_encode(digest.data(), digest.size(), true);
}

}  // namespace

std::string EncodeURL(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string DecodURL(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Base64Encode(std::vector<uint8_t> data) { return Botan::base64_encode(data.data(), data.size()); }

std::vector<uint8_t> Base64Decode(const std::string& text) {
    const Botan::secure_vector<uint8_t> bytes = Botan::base64_decode(text.data(), text.size(), true);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> RSAEncrypt(const std::string& publicKey, const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> keyBytes(publicKey.begin(), publicKey.end());
    std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(keyBytes));
    Botan::AutoSeeded_RNG rng(1024);
    Botan::PK_Encryptor_EME encryptor(*key, rng, "EME-PKCS1-v1_5");
    return encryptor.encrypt(data, rng);
}

std::string MD5(const std::vector<uint8_t>& data) { return md5Of(data.data(), data.size()); }

std::string MD5(const std::string& text) {
    return md5Of(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace MVCrypto
}  // namespace Common
}  // namespace MORVA
