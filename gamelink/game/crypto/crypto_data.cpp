/*
 * Makes and checks the two halves of a session's key text and turns them into the AES key. A
 * caller sets the key length and loads the PEM text from buildServerPublicKey into the RSA base
 * class, then makes a client half and packs it. Packing stores that half, and checkServerKey
 * stores the server's half once its MD5 matches. InitAes needs both stored halves, and EncryptAes
 * needs InitAes. A failed packing or check leaves the stored halves as they were.
 */
#include "gamelink/game/crypto/crypto_data.h"

#include "gamelink/gamebase/game_services.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/base64.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace cg::client::game {

namespace {

constexpr const char* kGenerate = "cg::client::game::CryptoData::GenerateClientKey";
constexpr const char* kRandom = "cg::client::game::CryptoData::generateRandomKeyByCryptoAPI";
constexpr const char* kInitAes = "cg::client::game::CryptoData::InitAes";
constexpr const char* kEncrypt = "cg::client::game::CryptoData::EncryptAes";

// The built-in server key: the Base64 body of its PEM text, each character
// combined by XOR with kScrambleByte, then Base64 again.
constexpr const char* kScrambledServerKey =
    "ERUVHh87Fx8dDRkdah0ZDi0KBQU1ETgTMXcsLiwXKB8MamorMwsxLG0bDgkeFQgyBC8FMRYIHW5qGjQ4ND4NFh0fBiwMOBVzPh4WCSxt"
    "MR85KxAWMikoGDYQBhouHQlpJAw/FSkYGhgXMQ8lETo4DAU/Dm4IJS03ZChuMgQxPgs1EgsbLSZrcyYvOCVoJjt3FhQ2Fm0ZER4/EQY/"
    "aG4oHSt3NR4EOz82bmgUNT04aRYNNDkdCDcQLhIzEGkfbm1lbGgJDWsOaxcVFx0OMAY1JR89Gg4tJioJaTArDCo9C3MYNx09HQwdGD4Q"
    "DDE0CmQJHSQVLTo7HRgaagUyCh8oEBQkNBEMZC8zM2gJLywsLhANFiwpHT8SaTMpDioPERczK28dDzo7c3cPaR0saD09aA0LFQwfMxtz"
    "PmQbCzM7b20IaGQSKixldxoXJhopJCY9EnNqMW4yDykLbyU5PgsQaWgrFRgdDR0e";
constexpr unsigned char kScrambleByte = 0x5C;
constexpr unsigned kPemLineChars = 63;
constexpr const char* kPemBegin = "-----BEGIN RSA PUBLIC KEY-----\n";
constexpr const char* kPemEnd = "-----END RSA PUBLIC KEY-----\n";
// PKCS #1 v1.5 padding takes 11 bytes of every RSA block.
constexpr unsigned kPkcs1Overhead = 11;

// The high half of a byte comes first, so 0xAF gives "AF". checkServerKey relies on these digits
// being upper case.
std::string hex(const unsigned char* data, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0xF];
    }
    return text;
}

// The PEM body characters: the setting, else the unscrambled built-in key.
std::string serverKeyBody() {
    std::string body;
    // Without a storage instance body stays empty, which leads to the built-in key just as an
    // empty setting does.
    if (auto* storage = cg::sys::config::StorageFactory::instance())
        storage->getString(kGameServerPublicKey, &body);
    if (!body.empty()) return body;
    const unsigned length = static_cast<unsigned>(std::strlen(kScrambledServerKey));
    // Base64 decodes to fewer bytes than it has characters, so a buffer as long as the text is
    // large enough.
    std::vector<unsigned char> decoded(length);
    unsigned decodedLength = length;
    // A reported length above the buffer is refused because the loop below reads decodedLength
    // bytes from it.
    if (corekit::base64_decode(kScrambledServerKey, length, decoded.data(), &decodedLength) != 0 ||
        decodedLength == 0 || decodedLength > length)
        return std::string();
    body.reserve(decodedLength);
    for (unsigned i = 0; i < decodedLength; ++i)
        body.push_back(static_cast<char>(decoded[i] ^ kScrambleByte));
    return body;
}

}  // namespace

// EVP_Digest writes 16 bytes for MD5, which become 32 characters. Failure gives an empty string,
// so callers compare the size with kDigestChars before they use the text.
std::string md5Hex(const unsigned char* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr) != 1) return std::string();
    return hex(digest, digestLength);
}

CryptoData::~CryptoData() { uninit(); }

// One random byte becomes two characters, so n = 65 gives 32 bytes and 64 characters.
std::string CryptoData::GenerateClientKey(unsigned n) {
    const unsigned m = n / 2;
    if (m == 0) {
        gameLog(kLogInfo, kGenerate, "client key of %u characters asked, none made", n);
        return std::string();
    }
    std::vector<unsigned char> buffer(m);
    if (!generateRandomKeyByCryptoAPI(buffer.data(), m)) {
        // A key from a time-seeded generator could be guessed by anyone who
        // knows when the session started: no key at all is the safer result.
        gameLog(kLogError, kGenerate, "generateRandomKeyByCryptoAPI failed. no other way to use.");
        return std::string();
    }
    std::string text = hex(buffer.data(), m);
    std::memset(buffer.data(), 0, m);
    return text;
}

bool CryptoData::generateRandomKeyByCryptoAPI(unsigned char* buffer, size_t length) {
    if (buffer == nullptr || length == 0) return false;
    size_t done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked, so the loop asks for the rest: after 10 of
        // 16 bytes it requests 6 more at buffer + 10.
        const ssize_t got = ::getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered a byte; done is unchanged and the
            // same request is made again.
            if (errno == EINTR) continue;
            gameLog(kLogError, kRandom, "getrandom failed. Last Err=%d", errno);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool CryptoData::packClientKey(const unsigned char* buffer, unsigned totalLength, unsigned keyTextLength,
                               unsigned char* out, unsigned& outLength) {
    if (buffer == nullptr || totalLength == 0 || out == nullptr || outLength <= 255) return false;
    // The block holds 257 bytes: a text or a key length that does not fit is
    // refused before anything is copied.
    if (totalLength != keyTextLength + kDigestChars || totalLength > kPackBlockBytes || m_keyLength == 0 ||
        m_keyLength > kPackBlockBytes)
        return false;
    const std::string digest = md5Hex(buffer + kDigestChars, keyTextLength);
    if (digest.size() != kDigestChars) return false;
    // Zero-filled because m_keyLength bytes are encrypted, not totalLength: with key length 128
    // and a 64-character text, 96 bytes are filled and 32 zeros follow.
    unsigned char block[kPackBlockBytes] = {};
    std::memcpy(block, buffer, totalLength);
    // Must come after the copy above, which also brings in the 32 reserved bytes; the digest
    // replaces them here, and the caller's buffer stays unchanged.
    std::memcpy(block, digest.data(), kDigestChars);
    // Works on a copy, so outLength keeps the caller's capacity when the encryption fails.
    unsigned cipherLength = outLength;
    const bool ok = PublicEncrypt(block, m_keyLength, out, cipherLength);
    std::memset(block, 0, sizeof block);
    if (!ok) return false;
    outLength = cipherLength;
    m_clientKey.assign(reinterpret_cast<const char*>(buffer + kDigestChars), keyTextLength);
    return true;
}

// With key length 64 the half is 32 characters and the reply must be exactly 64 bytes. The half is
// stored last, after length and digest have both matched.
bool CryptoData::checkServerKey(const unsigned char* data, unsigned length) {
    if (data == nullptr || m_keyLength == 0) return false;
    const unsigned half = m_keyLength / 2;
    if (length != half + kDigestChars) return false;
    const std::string digest = md5Hex(data + kDigestChars, half);
    if (digest.size() != kDigestChars) return false;
    // md5Hex gives upper case, so only the reply's digits need folding. data is unsigned, which
    // keeps the argument of toupper in its valid range.
    for (unsigned i = 0; i < kDigestChars; ++i)
        if (std::toupper(data[i]) != digest[i]) return false;
    m_serverKey.assign(reinterpret_cast<const char*>(data + kDigestChars), half);
    return true;
}

bool CryptoData::InitAes() {
    if (m_keyLength == 0 || m_clientKey.empty() || m_serverKey.empty()) {
        gameLog(kLogError, kInitAes, "aes init invalid param.");
        return false;
    }
    // The client half must stand first: Init gets a pointer without a length, so the order decides
    // which characters become the key. Upper case makes "abcd" and "ABCD" give the same key.
    std::string keyText = m_clientKey + m_serverKey;
    for (char& c : keyText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool ok = m_aes.Init(reinterpret_cast<const unsigned char*>(keyText.c_str()));
    std::fill(keyText.begin(), keyText.end(), '\0');
    return ok;
}

bool CryptoData::EncryptAes(const unsigned char* in, unsigned inLength, unsigned char* out,
                            unsigned& outLength) {
    if (in == nullptr || inLength == 0 || out == nullptr) {
        gameLog(kLogError, kEncrypt, "aes encrypt invalid param.");
        return false;
    }
    return m_aes.EncryptAes(in, inLength, out, outLength);
}

// UnInit is the inherited release of the RSA key, not a call back into this method. The halves are
// overwritten before clear, since clear alone need not erase the characters. m_keyLength keeps its
// value.
void CryptoData::uninit() {
    UnInit();
    m_aes.Uninit();
    std::fill(m_clientKey.begin(), m_clientKey.end(), '\0');
    std::fill(m_serverKey.begin(), m_serverKey.end(), '\0');
    m_clientKey.clear();
    m_serverKey.clear();
}

std::string CryptoData::buildServerPublicKey() {
    const std::string body = serverKeyBody();
    if (body.empty()) return std::string();
    std::string pem = kPemBegin;
    // The newline follows index 63, 126, 189 and so on, so the first full line has 64 characters
    // and later ones 63.
    for (size_t i = 0; i < body.size(); ++i) {
        pem.push_back(body[i]);
        if (i > 0 && i % kPemLineChars == 0) pem.push_back('\n');
    }
    // A body of 127 characters already got its newline after index 126; the test avoids an empty
    // line before the end marker.
    if (pem.back() != '\n') pem.push_back('\n');
    pem += kPemEnd;
    return pem;
}

// A 256-byte key gives 256 - 11 = 245. The comparison keeps the unsigned subtraction from wrapping
// while KeyBytes is 0.
unsigned CryptoData::maxPackedPlaintext() const {
    const unsigned size = KeyBytes();
    return size > kPkcs1Overhead ? size - kPkcs1Overhead : 0;
}

}  // namespace cg::client::game
