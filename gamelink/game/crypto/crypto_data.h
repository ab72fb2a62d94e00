#pragma once

// The key negotiation state of one game session, over corekit's RSA class
// holding the game server's public key:
//   - the client makes its half of the key text (GenerateClientKey) and packs
//     it under the server's key (packClientKey): the MD5 of the text as 32
//     hex characters, then the text, RSA-encrypted;
//   - the server's reply, once RSA-recovered, is checked the same way
//     (checkServerKey) and gives the server's half;
//   - the AES key text is both halves in upper case (InitAes), so the AES
//     key is the first 16 characters of the client's half.
// keyLength is the length the server announced, in characters; each half is
// keyLength / 2 characters.
//
// The server's public key is the setting "game:server_public_key" (the
// Base64 body of an RSA PUBLIC KEY in one line); without it, the key built
// into the program, which is kept scrambled and rebuilt as PEM at run time.
//
// Threads: not thread-safe; the session uses it under its crypto lock.

#include "gamelink/game/crypto/cg_aes.h"
#include "outside/corekit/rsa.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace cg::client::game {

// Setting: the game server's RSA public key (see above); empty or absent
// means the built-in key.
constexpr const char* kGameServerPublicKey = "game:server_public_key";

class CryptoData : public corekit::CGRsa {
public:
    // Reserved bytes in front of a key text (where its MD5 hex goes).
    static constexpr unsigned kDigestChars = 32;
    // The block the packed plaintext is built in.
    static constexpr unsigned kPackBlockBytes = 257;

    CryptoData() = default;
    ~CryptoData() override;

    // n/2 bytes of the system's random source as upper-case hex text (n
    // characters for an even n). Empty when n/2 is 0 or the random source
    // fails: a key is never made from a weaker source.
    std::string GenerateClientKey(unsigned n);
    // length bytes of the system's random source; false (logged) when it
    // fails or for a null buffer or length 0. Virtual so tests can make the
    // source fail.
    virtual bool generateRandomKeyByCryptoAPI(unsigned char* buffer, size_t length);
    // buffer: kDigestChars reserved bytes, then keyTextLength characters;
    // totalLength = keyTextLength + 32. outLength goes in as the capacity of
    // out (more than 255) and comes back as the cipher length. False for a
    // keyLength or a buffer that does not fit the packing block, or when the
    // RSA step fails. On success clientKey is the key text.
    bool packClientKey(const unsigned char* buffer, unsigned totalLength, unsigned keyTextLength,
                       unsigned char* out, unsigned& outLength);
    // data: 32 MD5 hex digits (any case) of the keyLength / 2 bytes that
    // follow; length must be keyLength / 2 + 32. Sets serverKey.
    bool checkServerKey(const unsigned char* data, unsigned length);
    // AES from both halves; false (logged) while any is missing.
    bool InitAes();
    bool EncryptAes(const unsigned char* in, unsigned inLength, unsigned char* out, unsigned& outLength);
    // RSA, AES and both halves released.
    void uninit();
    // The server's public key as PEM text; empty when it cannot be built.
    std::string buildServerPublicKey();

    // The most plaintext bytes one RSA block of the server's key carries
    // (0 before Init).
    unsigned maxPackedPlaintext() const;

    void setKeyLength(unsigned keyLength) { m_keyLength = keyLength; }
    unsigned keyLength() const { return m_keyLength; }
    const std::string& clientKey() const { return m_clientKey; }
    const std::string& serverKey() const { return m_serverKey; }

private:
    CGAes m_aes;
    unsigned m_keyLength = 0;
    std::string m_clientKey;
    std::string m_serverKey;
};

// Upper-case hex of the MD5 of data (32 characters).
std::string md5Hex(const unsigned char* data, size_t length);

}  // namespace cg::client::game
