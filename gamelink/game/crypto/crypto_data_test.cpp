// The key negotiation data against the test game server's own key pair:
// client key making (and a failing random source), packing that the server
// can open, the server reply check, the AES key both sides derive, and the
// server public key from the setting or the built-in text.

#include "gamelink/game/crypto/crypto_data.h"

#include "gamelink/gamebase/game_test_support.h"
#include "tests/peers/game_server/game_server_crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

using game_server::Bytes;
using game_server::ServerKeyPair;
using testing::ScopedSettings;
using testing::ServiceRecorder;

// Overrides the virtual random source, so GenerateClientKey takes its failure path without the
// system call having to fail.
class FailingRandom : public CryptoData {
public:
    bool generateRandomKeyByCryptoAPI(unsigned char*, size_t) override { return false; }
};

// An empty string passes too, so a caller has to check the size separately.
bool isUpperHex(const std::string& s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
    return true;
}

// Buffer of 32 reserved bytes and the key text, as the session builds it.
Bytes keyBuffer(const std::string& key) {
    // The reserved bytes can stay zero: packClientKey writes the digest into its own block and
    // does not read them as a digest.
    Bytes b(32 + key.size(), 0);
    std::memcpy(b.data() + 32, key.data(), key.size());
    return b;
}

// Gives a test an object with the test server's public key loaded, but with key length 0 and no
// halves, so a test sets the length itself. services is declared first and therefore outlives
// data.
class CryptoDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.valid());
        ASSERT_TRUE(data.Init(pemOf(server)));
    }
    // The settings object lives just for this call, long enough for the builder to read the key.
    // The static string keeps the returned pointer valid afterwards, until the next call
    // overwrites it.
    static const char* pemOf(const ServerKeyPair& key) {
        static std::string pem;
        ScopedSettings s(key.clientSettings());
        CryptoData builder;
        pem = builder.buildServerPublicKey();
        return pem.c_str();
    }

    ServiceRecorder services;
    ServerKeyPair server;
    CryptoData data;
};

// Checks the form and length of generated keys, then the refusals: too few characters, a failing
// source, a null buffer and length 0.
TEST_F(CryptoDataTest, ClientKeysAreRandomUpperHexAndNeverComeFromAWeakerSource) {
    const std::string a = data.GenerateClientKey(32);
    const std::string b = data.GenerateClientKey(32);
    EXPECT_EQ(32u, a.size());
    EXPECT_TRUE(isUpperHex(a)) << a;
    // Two keys of 16 random bytes match with a chance of 1 in 2^128, so equal keys mean the source
    // is not random.
    EXPECT_NE(a, b);
    EXPECT_EQ(64u, data.GenerateClientKey(65).size()) << "n/2 bytes, two characters each";
    // 1 / 2 is 0 bytes, so no key is made and the random source is not asked.
    EXPECT_EQ("", data.GenerateClientKey(1));

    FailingRandom failing;
    EXPECT_EQ("", failing.GenerateClientKey(32));
    // The one line comes from GenerateClientKey, as the override itself logs nothing.
    EXPECT_EQ(1, services.countLines("generateRandomKeyByCryptoAPI failed", kLogError));
    unsigned char byte = 0;
    EXPECT_FALSE(data.generateRandomKeyByCryptoAPI(nullptr, 4));
    EXPECT_FALSE(data.generateRandomKeyByCryptoAPI(&byte, 0));
}

// Length 64 fills the block exactly: 32 digest and 32 text characters. Length 128 has 32 + 64 = 96
// filled bytes, so it also shows that the remaining 32 arrive as zeros.
TEST_F(CryptoDataTest, PackedKeyOpensAtTheServerAsDigestThenKeyText) {
    for (unsigned keyLength : {64u, 128u}) {
        SCOPED_TRACE(keyLength);
        data.setKeyLength(keyLength);
        const std::string key = data.GenerateClientKey(keyLength / 2);
        const Bytes buffer = keyBuffer(key);
        // 256 is both the smallest capacity packClientKey accepts and the cipher size of this key.
        unsigned char out[256];
        unsigned outLength = sizeof out;
        ASSERT_TRUE(data.packClientKey(buffer.data(), static_cast<unsigned>(buffer.size()),
                                       static_cast<unsigned>(key.size()), out, outLength));
        EXPECT_EQ(256u, outLength);
        EXPECT_EQ(key, data.clientKey());
        Bytes plain;
        ASSERT_TRUE(server.decrypt(Bytes(out, out + outLength), plain));
        ASSERT_EQ(keyLength, plain.size()) << "the block's first keyLength bytes";
        const std::string digest =
            game_server::md5HexOf(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        EXPECT_EQ(digest, std::string(plain.begin(), plain.begin() + 32));
        EXPECT_EQ(key, std::string(plain.begin() + 32, plain.begin() + 32 + key.size()));
        for (size_t i = 32 + key.size(); i < plain.size(); ++i) EXPECT_EQ(0, plain[i]);
    }
}

// Covers the refusals in packClientKey with one fault per row, so a row fails if its own check is
// lost.
TEST_F(CryptoDataTest, PackRefusesWhatDoesNotFitBeforeTouchingIt) {
    const std::string key(32, 'A');
    const Bytes buffer = keyBuffer(key);
    // Really 272 bytes long, so the stated total matches the memory behind it.
    Bytes big(32 + 240, 'B');
    // The numbers sit just past the limits: 31 + 32 is 63, not 64; 240 + 32 = 272 and 300 exceed
    // the 257-byte block. 250 fits that block but not the 245 bytes RSA can carry, so this row is
    // refused by the encryption itself.
    const struct {
        const char* name;
        unsigned keyLength;
        const Bytes* buffer;
        unsigned total, text, capacity;
    } cases[] = {
        {"capacity 255", 64, &buffer, 64, 32, 255},
        {"no key length", 0, &buffer, 64, 32, 256},
        {"key length above the block", 300, &buffer, 64, 32, 256},
        {"total does not match the text", 64, &buffer, 64, 31, 256},
        {"text longer than the block", 64, &big, 272, 240, 256},
        {"more than one RSA block carries", 250, &buffer, 64, 32, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data.setKeyLength(c.keyLength);
        unsigned char out[300];
        unsigned outLength = c.capacity;
        EXPECT_FALSE(data.packClientKey(c.buffer->data(), c.total, c.text, out, outLength));
    }
    EXPECT_EQ(256u, data.KeyBytes());
    EXPECT_EQ(245u, data.maxPackedPlaintext());
}

// With key length 64 a reply must be 32 + 32 = 64 bytes. The short and long rows, 63 and 65 bytes,
// fail on length; the "X" row keeps 64 bytes and so reaches the digest comparison.
TEST_F(CryptoDataTest, ServerKeyCheckTakesEitherCaseAndTheExactLength) {
    data.setKeyLength(64);
    const std::string serverHalf = "0123456789abcdef0123456789ABCDEF";
    std::string digest = game_server::md5HexOf(reinterpret_cast<const uint8_t*>(serverHalf.data()), 32);
    std::string lower = digest;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct {
        const char* name;
        std::string reply;
        bool ok;
    } cases[] = {
        {"upper-case digits", digest + serverHalf, true},
        {"lower-case digits", lower + serverHalf, true},
        {"one byte short", digest + serverHalf.substr(1), false},
        {"one byte long", digest + serverHalf + "0", false},
        {"digest of other bytes", digest + "X" + serverHalf.substr(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per row, so a half stored by an earlier row cannot show up in the serverKey
        // check.
        CryptoData fresh;
        fresh.setKeyLength(64);
        EXPECT_EQ(c.ok, fresh.checkServerKey(reinterpret_cast<const unsigned char*>(c.reply.data()),
                                             static_cast<unsigned>(c.reply.size())));
        EXPECT_EQ(c.ok ? serverHalf : "", fresh.serverKey());
    }
    // The reply is valid in itself, so the refusal can come only from the key length of 0.
    CryptoData unset;
    const std::string reply = digest + serverHalf;
    EXPECT_FALSE(unset.checkServerKey(reinterpret_cast<const unsigned char*>(reply.data()), 64))
        << "no key length announced";
}

// Runs the whole exchange in order: InitAes fails without halves, packing stores the client's, the
// reply check stores the server's, and then InitAes succeeds.
TEST_F(CryptoDataTest, AesKeyIsTheUpperCaseClientHalfAndTheServerDecryptsIt) {
    data.setKeyLength(64);
    EXPECT_FALSE(data.InitAes());
    EXPECT_EQ(1, services.countLines("aes init invalid param.", kLogError));
    // Lower case on purpose: its first 16 characters in upper case are "ABCDEF0123456789", the key
    // the server side decrypts with below.
    const std::string key = "abcdef0123456789abcdef0123456789";
    const Bytes buffer = keyBuffer(key);
    unsigned char packed[256];
    unsigned packedLength = sizeof packed;
    ASSERT_TRUE(data.packClientKey(buffer.data(), 64, 32, packed, packedLength));
    // The sevens appear nowhere in that AES key, since the client half alone fills its 16
    // characters.
    const std::string serverHalf(32, '7');
    const std::string reply =
        game_server::md5HexOf(reinterpret_cast<const uint8_t*>(serverHalf.data()), 32) + serverHalf;
    ASSERT_TRUE(data.checkServerKey(reinterpret_cast<const unsigned char*>(reply.data()), 64));
    ASSERT_TRUE(data.InitAes());

    // 12 bytes is less than one AES block; CFB gives as many bytes out as in, so a 12-byte cipher
    // buffer is enough.
    const unsigned char frame[12] = {2, 0, 12, 0x57, 1, 0, 65, 0, 0, 0, 0, 0};
    unsigned char cipher[12];
    unsigned n = 0;
    ASSERT_TRUE(data.EncryptAes(frame, 12, cipher, n));
    Bytes plain;
    ASSERT_TRUE(game_server::aesCfbDecrypt("ABCDEF0123456789", cipher, 12, plain));
    EXPECT_EQ(Bytes(frame, frame + 12), plain);
    EXPECT_FALSE(data.EncryptAes(frame, 0, cipher, n));
    EXPECT_EQ(1, services.countLines("aes encrypt invalid param.", kLogError));
    data.uninit();
    EXPECT_EQ("", data.clientKey());
    // The arguments are valid, so the refusal comes from the AES object that uninit released.
    EXPECT_FALSE(data.EncryptAes(frame, 12, cipher, n)) << "after uninit";
}

// Does not use the fixture, whose setup loads the test server's key, because the first half needs
// the key that applies with no setting given.
TEST(CryptoDataKey, BuiltInKeyIsTheDefaultAndTheSettingReplacesIt) {
    ScopedSettings none;
    CryptoData builtIn;
    const std::string pem = builtIn.buildServerPublicKey();
    // rfind with position 0 can match only at the start, so this means the text begins with the
    // marker.
    ASSERT_EQ(0u, pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0));
    // The leading newline in the pattern checks that the end marker stands on its own line.
    EXPECT_NE(std::string::npos, pem.find("\n-----END RSA PUBLIC KEY-----\n"));
    ASSERT_TRUE(builtIn.Init(pem.c_str()));
    EXPECT_EQ(256u, builtIn.KeyBytes());

    ServerKeyPair server;
    ScopedSettings configured(server.clientSettings());
    CryptoData fromSetting;
    const std::string other = fromSetting.buildServerPublicKey();
    EXPECT_NE(pem, other);
    ASSERT_TRUE(fromSetting.Init(other.c_str()));
    // What this key packs, the test server opens.
    fromSetting.setKeyLength(64);
    const Bytes buffer = keyBuffer(std::string(32, 'C'));
    unsigned char out[256];
    unsigned outLength = sizeof out;
    ASSERT_TRUE(fromSetting.packClientKey(buffer.data(), 64, 32, out, outLength));
    Bytes plain;
    // Only the private key that belongs to the configured public key can open the block, so
    // success shows the setting was used.
    EXPECT_TRUE(server.decrypt(Bytes(out, out + outLength), plain));
}

}  // namespace
}  // namespace cg::client::game
