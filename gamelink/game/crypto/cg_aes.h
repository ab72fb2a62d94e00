#pragma once

// AES-128 in CFB mode with 128-bit feedback over libcrypto's EVP interface,
// without padding: the output is as long as the input. The key is the first
// 16 bytes of the key text given to Init (a shorter text leaves zero bytes);
// the initialisation vector is one fixed byte repeated 16 times, shared with
// the game server. Every EncryptAes and DecryptAes call starts a new stream
// from that vector, so equal inputs give equal outputs.
//
// Threads: not thread-safe; one context per direction, reset on every call.
// Lifecycle: construct, Init, any number of calls, Uninit (the destructor
// also frees what Init made).

#include "gamelink/gamelink_export.h"

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace cg::client::game {

class GAMELINK_API CGAes {
public:
    // The byte the initialisation vector repeats.
    static constexpr unsigned char kIvByte = 0x5A;
    static constexpr size_t kKeyTextBytes = 256;
    static constexpr size_t kKeyBytes = 16;

    CGAes();
    ~CGAes();
    CGAes(const CGAes&) = delete;
    CGAes& operator=(const CGAes&) = delete;

    // keyText: a zero-terminated text shorter than 256 characters. False for
    // null, a longer text, or contexts that cannot be made.
    bool Init(const unsigned char* keyText);
    // Frees both contexts; true.
    bool Uninit();
    // inLength bytes into out (room for inLength bytes); outLength is the
    // number written. False before Init or when libcrypto refuses.
    bool EncryptAes(const unsigned char* in, unsigned inLength, unsigned char* out, unsigned& outLength);
    bool DecryptAes(const unsigned char* in, unsigned inLength, unsigned char* out, unsigned& outLength);

private:
    EVP_CIPHER_CTX* m_encrypt = nullptr;
    EVP_CIPHER_CTX* m_decrypt = nullptr;
    unsigned char m_iv[16];
    unsigned char m_keyText[kKeyTextBytes];
};

// One AES-128-CFB128 pass of inLength bytes with the given key and vector on
// ctx (reset before and after). Also the known-answer check's entry point.
bool aes128Cfb128(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char key[16], const unsigned char iv[16],
                  const unsigned char* in, unsigned inLength, unsigned char* out, unsigned& outLength);

}  // namespace cg::client::game
