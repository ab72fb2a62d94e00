#pragma once

// The game server's side of the session cryptography, written from the wire
// description and independent of the client's classes: its own RSA key
// pair, the client key it recovers with the private key, the key reply it
// encrypts with the private key (recovered by the client with the public
// key), and AES-128-CFB128 decryption of client frames.
//
// Threads: a ServerKeyPair may be shared; each call works on its own
// contexts.

#include "tests/peers/game_server/game_server_frames.h"

#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace game_server {

class ServerKeyPair {
public:
    ServerKeyPair();
    ~ServerKeyPair();
    ServerKeyPair(const ServerKeyPair&) = delete;
    ServerKeyPair& operator=(const ServerKeyPair&) = delete;

    bool valid() const { return m_key != nullptr; }
    // The public key's PEM body (RSA PUBLIC KEY) in one line.
    std::string publicKeyBody() const;
    // Settings text that points a client at this key.
    std::string clientSettings() const;
    // PKCS #1 v1.5 decryption with the private key.
    bool decrypt(const Bytes& cipher, Bytes& plain) const;
    // PKCS #1 v1.5 private-key encryption (a raw signature of plain).
    bool privateEncrypt(const Bytes& plain, Bytes& cipher) const;

private:
    EVP_PKEY* m_key = nullptr;
};

// Upper-case hex MD5.
std::string md5HexOf(const uint8_t* data, size_t length);
// AES-128-CFB128 with the first 16 characters of keyText and the shared
// vector; out gets length bytes.
bool aesCfbDecrypt(const std::string& keyText, const uint8_t* in, size_t length, Bytes& out);

}  // namespace game_server
