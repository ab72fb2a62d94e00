/*
 * Holds one RSA public key as a libcrypto object and runs PKCS #1 v1.5 operations with it. Init
 * parses the PEM text into m_key, which the object owns until UnInit or the destructor frees it.
 * Both crypto methods refuse to run while m_key is null, and each call builds its own EVP_PKEY_CTX
 * and frees it whether or not the operation worked.
 */
#include "outside/corekit/rsa.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace corekit {
namespace {

// Both PEM forms: SubjectPublicKeyInfo ("BEGIN PUBLIC KEY") and PKCS #1
// ("BEGIN RSA PUBLIC KEY").
EVP_PKEY* readPublicKey(const char* pem) {
    EVP_PKEY* key = nullptr;
    // The null structure name leaves both PEM layouts open, while "RSA" as the key type turns
    // away, say, an EC key.
    OSSL_DECODER_CTX* decoder =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (!decoder) return nullptr;
    const auto* data = reinterpret_cast<const unsigned char*>(pem);
    size_t length = std::strlen(pem);
    if (OSSL_DECODER_from_data(decoder, &data, &length) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(decoder);
    return key;
}

}  // namespace

CGRsa::CGRsa() = default;

CGRsa::~CGRsa() { UnInit(); }

bool CGRsa::Init(const char* publicKey) {
    if (!publicKey) return false;
    EVP_PKEY* key = readPublicKey(publicKey);
    if (!key) return false;
    // The old key goes only after the new text has parsed, so a failed Init leaves the earlier key
    // usable.
    UnInit();
    m_key = key;
    return true;
}

bool CGRsa::PublicEncrypt(const unsigned char* in, unsigned int length, unsigned char* out,
                          unsigned int& outLength, bool usePrivateKey) {
    if (!m_key || !in || !out || usePrivateKey) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
    if (!ctx) return false;
    bool ok = false;
    size_t written = outLength;
    if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
        // With a 2048-bit key needed becomes 256, so a capacity of 255 is refused even for one
        // input byte, and outLength keeps its value.
        size_t needed = 0;
        // Asks the size first, so a short buffer is refused rather than overrun.
        if (EVP_PKEY_encrypt(ctx, nullptr, &needed, in, length) == 1 && needed <= outLength &&
            EVP_PKEY_encrypt(ctx, out, &written, in, length) == 1) {
            outLength = static_cast<unsigned int>(written);
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

bool CGRsa::PublicDecrypt(const unsigned char* in, unsigned int length, unsigned char* out,
                          unsigned int capacity) {
    if (!m_key || !in || !out) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
    if (!ctx) return false;
    bool ok = false;
    // Recovering into a buffer of modulus size lets the length be checked before out is touched,
    // so a failure leaves out unchanged.
    std::vector<unsigned char> plain(static_cast<size_t>(EVP_PKEY_get_size(m_key)));
    size_t plainLength = plain.size();
    if (EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_verify_recover(ctx, plain.data(), &plainLength, in, length) == 1 &&
        plainLength <= capacity) {
        std::memcpy(out, plain.data(), plainLength);
        if (plainLength < capacity) out[plainLength] = 0;
        ok = true;
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

unsigned int CGRsa::KeyBytes() const {
    return m_key ? static_cast<unsigned int>(EVP_PKEY_get_size(m_key)) : 0;
}

void CGRsa::UnInit() {
    EVP_PKEY_free(m_key);
    m_key = nullptr;
}

}  // namespace corekit
