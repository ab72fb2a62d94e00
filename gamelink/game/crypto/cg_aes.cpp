/*
 * Encrypts and decrypts buffers with AES-128-CFB128 through libcrypto. Init stores the key text
 * and makes one context per direction; EncryptAes and DecryptAes pass these with the fixed vector
 * to aes128Cfb128, which sets up the cipher afresh on each call. A null context marks the object
 * as not initialised, which is the state Uninit restores.
 */
#include "gamelink/game/crypto/cg_aes.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace cg::client::game {

CGAes::CGAes() {
    std::memset(m_iv, 0, sizeof m_iv);
    std::memset(m_keyText, 0, sizeof m_keyText);
}

CGAes::~CGAes() { Uninit(); }

bool CGAes::Init(const unsigned char* keyText) {
    if (keyText == nullptr) return false;
    const size_t length = std::strlen(reinterpret_cast<const char*>(keyText));
    // The longest text accepted is 255 characters, so the 256-byte buffer keeps at least one zero
    // at its end.
    if (length >= kKeyTextBytes) return false;
    // A second Init replaces the first contexts instead of leaking them.
    Uninit();
    m_encrypt = EVP_CIPHER_CTX_new();
    m_decrypt = EVP_CIPHER_CTX_new();
    if (m_encrypt == nullptr || m_decrypt == nullptr) {
        // One of the two may have been made; Uninit frees it, as EVP_CIPHER_CTX_free accepts null.
        Uninit();
        return false;
    }
    std::memset(m_iv, kIvByte, sizeof m_iv);
    // Clears what an earlier, longer key text left behind; otherwise its bytes would fill up a
    // shorter key.
    std::memset(m_keyText, 0, sizeof m_keyText);
    std::memcpy(m_keyText, keyText, length);
    return true;
}

bool CGAes::Uninit() {
    EVP_CIPHER_CTX_free(m_encrypt);
    EVP_CIPHER_CTX_free(m_decrypt);
    m_encrypt = nullptr;
    m_decrypt = nullptr;
    return true;
}

bool CGAes::EncryptAes(const unsigned char* in, unsigned inLength, unsigned char* out, unsigned& outLength) {
    if (m_encrypt == nullptr) return false;
    return aes128Cfb128(m_encrypt, true, m_keyText, m_iv, in, inLength, out, outLength);
}

bool CGAes::DecryptAes(const unsigned char* in, unsigned inLength, unsigned char* out, unsigned& outLength) {
    if (m_decrypt == nullptr) return false;
    return aes128Cfb128(m_decrypt, false, m_keyText, m_iv, in, inLength, out, outLength);
}

bool aes128Cfb128(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char key[16], const unsigned char iv[16],
                  const unsigned char* in, unsigned inLength, unsigned char* out, unsigned& outLength) {
    outLength = 0;
    // EVP_CipherUpdate takes the length as an int, so a larger value would turn negative in the
    // cast.
    if (ctx == nullptr || in == nullptr || out == nullptr || inLength > INT_MAX) return false;
    EVP_CIPHER_CTX_reset(ctx);
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_reset(ctx);
        return false;
    }
    int written = 0;
    int tail = 0;
    const bool ok = EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(inLength)) == 1 &&
                    EVP_CipherFinal_ex(ctx, out + written, &tail) == 1;
    // Reset before the result is judged, so neither outcome leaves the key schedule in the
    // context.
    EVP_CIPHER_CTX_reset(ctx);
    if (!ok) return false;
    // CFB works as a stream: for 33 input bytes, written is 33 and tail is 0.
    outLength = static_cast<unsigned>(written + tail);
    return true;
}

}  // namespace cg::client::game
