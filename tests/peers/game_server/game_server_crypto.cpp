#include "tests/peers/game_server/game_server_crypto.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

namespace game_server {

namespace {

// The test server's own RSA key pair (2048 bits), made with openssl for
// these tests only.
constexpr const char* kPrivateKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDsUX2SZ9+DylJv\n"
    "MRVN57RHAn3We+T6VbZxKn4am3mVMmmdSlc+eAqfMyudCL0wqGh53Cindi9p6k+a\n"
    "eeYB2VxnlnuP9S55X0/BvI9R4X7wg90g8/gaG3X6JJRWzEN70cup5zJucTt8sk7y\n"
    "dbK4b/97KoYdMtLs38IEOsXzhuQWoxsHK+yrK3T/cJG41K6iXa4YYdycH8Ii35rq\n"
    "F4krmPswfkeB4glshtva8SIJRxVeagsG56iUrHF/Jp/oK6anXShLA0sGdvg15wxd\n"
    "NKM2fr5hUoBRl/Ul/YZPKS3eaORd2cWnRQkBtARdFXQkhBFeLQVI9q1zC3aJEnX8\n"
    "+hPAQ7ETAgMBAAECggEAAaADKmE8eujb7ZfQ0Fr/il13Wro6C4lQr9vdnMvk53m+\n"
    "mtj1W0tIB2rlVIxy1fAn3RlTzj2p0HikA36YblAoVS4GZimxdXQ1ADK5FD8QuGav\n"
    "u+zxj9G7MJ/VGqOySG+w5CzgKTzuGSAWGuS5ozsMmV7kJ98+7ry7K3xGpYi6mM09\n"
    "nYD+2+M7ptIB0d9KxGsS3yM5Oa1+cme4rdRp1AdOCjh3JQblsCOyq+GjBiJFg5Vi\n"
    "x/hIhz2/Hd50X9UNsGubgY4ezq9XN+MIYVZDjZvm5YgvNzHh1CkU1Cg4gwpSXiKU\n"
    "k+eHksiA4rAZDR7qF6KHJMZHKPn+81C3RxOnv4BVwQKBgQD6+53vXI39MhJAUMls\n"
    "i1bprTvdvI0NnNWcjtcoS30SnDSXgXeDebrboVz+tWjE9JJ3E7OJM2Mx5o87ndU0\n"
    "NBDh68TWvud22uAiAZbq4vwpaatJcOiTXTu5I2QXiOnzUn02Uwz55W1kuypQvm6k\n"
    "HpPLHp5Agjth5fSjUocmBssx3wKBgQDxCtQ4o8UdQ1ZhYVpr6UtWGOq2aKHIRfGF\n"
    "DJ59Z8v23FUHxO/MLRYk0aPoYYXmFOGYe08bGxIiRqhLgxa4DRH/RhVZUC+/5p/C\n"
    "AX+tCZhCWqMAsp4jRli4BIvnCalQN4JnSk/Vv9Rx5ALECC+gD4e+WUD7wTKVaDql\n"
    "VvvtcjpvTQKBgQDd9zmuP0Sz8FyD1O7OuEydTT/s0pxMta+VTh6q3Fg45Tz94No5\n"
    "xKalJwh/myCVT1dZSGs3o+LOdwGlz+iGyqVDqKfk4+EBFIG0kYNPKH+qgHGj+d82\n"
    "tPXkvo/+4G9HamSibsDDIUymEYFS95gSPZinwuRiWMr7wcuhxZMQ5mE+MQKBgFfa\n"
    "+ZUXZA4RcBeYU0vHwZTFCi+oHWeQzsIO4mmU/ougrUFir4B84nhTDOnzOcmtzLg2\n"
    "IZQgntBtboPvaMV2xhuEIN3n0y+f0JT21OFuANgWjxj/AZKb3lRcG93+8H5zbQ1W\n"
    "0Zh4DefhEnz++tTdND3V7FCWj2hTkCSZesOGAfR1AoGAcPRsAM8gIWmlR8VJVNrf\n"
    "6wQrgRqx95OVOUUArHEmfTZMxzv9MLvo94jZq/9SyMEGKp9d1AP5qJNIf+DtwsbZ\n"
    "BSrTQ66bv5ezzMZYLJrpBS+G0ppFRTzcjExUnzzbsSVmGfrl/xkxR+Vzs2rkSUIu\n"
    "dwsauc6FELqJfUDTyId7Zvk=\n"
    "-----END PRIVATE KEY-----\n";

// The vector byte the client's cipher repeats (shared configuration).
constexpr unsigned char kIvByte = 0x5A;

EVP_PKEY* loadKey() {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (!decoder) return nullptr;
    const auto* data = reinterpret_cast<const unsigned char*>(kPrivateKeyPem);
    size_t length = std::strlen(kPrivateKeyPem);
    if (OSSL_DECODER_from_data(decoder, &data, &length) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(decoder);
    return key;
}

}  // namespace

ServerKeyPair::ServerKeyPair() : m_key(loadKey()) {}

ServerKeyPair::~ServerKeyPair() { EVP_PKEY_free(m_key); }

std::string ServerKeyPair::publicKeyBody() const {
    if (!m_key) return std::string();
    OSSL_ENCODER_CTX* encoder =
        OSSL_ENCODER_CTX_new_for_pkey(m_key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    if (!encoder) return std::string();
    unsigned char* data = nullptr;
    size_t length = 0;
    std::string pem;
    if (OSSL_ENCODER_to_data(encoder, &data, &length) == 1) pem.assign(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(encoder);
    std::string body;
    size_t pos = 0;
    while (pos < pem.size()) {
        size_t end = pem.find('\n', pos);
        if (end == std::string::npos) end = pem.size();
        const std::string line = pem.substr(pos, end - pos);
        if (line.rfind("-----", 0) != 0) body += line;
        pos = end + 1;
    }
    return body;
}

std::string ServerKeyPair::clientSettings() const {
    return "[game]\nserver_public_key = " + publicKeyBody() + "\n";
}

bool ServerKeyPair::decrypt(const Bytes& cipher, Bytes& plain) const {
    plain.clear();
    if (!m_key) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
    if (!ctx) return false;
    bool ok = false;
    size_t length = 0;
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &length, cipher.data(), cipher.size()) == 1) {
        plain.resize(length);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &length, cipher.data(), cipher.size()) == 1) {
            plain.resize(length);
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) plain.clear();
    return ok;
}

bool ServerKeyPair::privateEncrypt(const Bytes& plain, Bytes& cipher) const {
    cipher.clear();
    if (!m_key) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
    if (!ctx) return false;
    bool ok = false;
    size_t length = 0;
    // A raw PKCS #1 signature of the bytes themselves (no digest) is the
    // private-key encryption the client recovers with the public key.
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &length, plain.data(), plain.size()) == 1) {
        cipher.resize(length);
        if (EVP_PKEY_sign(ctx, cipher.data(), &length, plain.data(), plain.size()) == 1) {
            cipher.resize(length);
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) cipher.clear();
    return ok;
}

std::string md5HexOf(const uint8_t* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_Digest(data, length, digest, &n, EVP_md5(), nullptr) != 1) return std::string();
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < n; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0xF]);
    }
    return text;
}

bool aesCfbDecrypt(const std::string& keyText, const uint8_t* in, size_t length, Bytes& out) {
    unsigned char key[16] = {};
    std::memcpy(key, keyText.data(), keyText.size() < 16 ? keyText.size() : 16);
    unsigned char iv[16];
    std::memset(iv, kIvByte, sizeof iv);
    out.assign(length, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int written = 0, tail = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv) == 1 &&
                    EVP_DecryptUpdate(ctx, out.data(), &written, in, static_cast<int>(length)) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out.data() + written, &tail) == 1 &&
                    static_cast<size_t>(written + tail) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace game_server
