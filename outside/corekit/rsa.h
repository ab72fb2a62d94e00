#pragma once

// RSA with a peer's public key over libcrypto (EVP), PKCS #1 v1.5 padding.
//
// Threads: one object per user; not safe for concurrent calls on one object.

#include "outside/corekit/corekit_export.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corekit {

class COREKIT_API CGRsa {
public:
    CGRsa();
    virtual ~CGRsa();
    CGRsa(const CGRsa&) = delete;
    CGRsa& operator=(const CGRsa&) = delete;

    // Loads an RSA public key from PEM text ("BEGIN PUBLIC KEY" or "BEGIN RSA
    // PUBLIC KEY"), replacing any earlier one. False for null or unreadable text.
    bool Init(const char* publicKey);

    // Encrypts length bytes (at most the key size minus 11) for the key's
    // owner. outLength goes in as the capacity of out (at least the key size)
    // and comes back as the cipher length. usePrivateKey asks for the
    // private-key operation, which an object holding a public key refuses.
    bool PublicEncrypt(const unsigned char* in, unsigned int length, unsigned char* out,
                       unsigned int& outLength, bool usePrivateKey = false);

    // Recovers data the key's owner encrypted with its private key. The bytes
    // are written to out, followed by a zero when there is room; false when
    // they do not fit in capacity or the input does not decrypt.
    bool PublicDecrypt(const unsigned char* in, unsigned int length, unsigned char* out,
                       unsigned int capacity);

    // Frees the key.
    void UnInit();

    // The key's modulus size in bytes (one cipher block); 0 without a key.
    unsigned int KeyBytes() const;

private:
    EVP_PKEY* m_key = nullptr;
};

}  // namespace corekit
