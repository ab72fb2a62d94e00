// The session cipher: AES-128-CFB128 against the NIST SP 800-38A
// known-answer vectors, and CGAes's key text, vector and stream rules.

#include "gamelink/game/crypto/cg_aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time: "2b7e15" gives the bytes 0x2b, 0x7e and 0x15. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// SP 800-38A F.3.13 / F.3.14, CFB128-AES128.
const Bytes kNistKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNistIv = fromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain = fromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = fromHex(
    "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");

// CFB output up to a given byte depends only on the input up to that byte, so the first `length`
// bytes of the long vector are the right answer for a shorter input too. One context serves all
// ten passes, in alternating directions, which also checks that a pass leaves nothing behind for
// the next.
TEST(Aes128Cfb128, MatchesTheKnownAnswerVectorsBothWaysAndForPartialBlocks) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_NE(nullptr, ctx);
    // Four whole blocks, one block, less than a block, a single byte, and two blocks plus one
    // byte.
    for (unsigned length : {64u, 16u, 10u, 1u, 33u}) {
        SCOPED_TRACE(length);
        Bytes out(length);
        unsigned written = 0;
        ASSERT_TRUE(aes128Cfb128(ctx, true, kNistKey.data(), kNistIv.data(), kNistPlain.data(), length,
                                 out.data(), written));
        EXPECT_EQ(length, written);
        EXPECT_EQ(Bytes(kNistCipher.begin(), kNistCipher.begin() + length), out);
        // Decrypts the published ciphertext, not the output above, so each direction is checked on
        // its own.
        ASSERT_TRUE(aes128Cfb128(ctx, false, kNistKey.data(), kNistIv.data(), kNistCipher.data(), length,
                                 out.data(), written));
        EXPECT_EQ(Bytes(kNistPlain.begin(), kNistPlain.begin() + length), out);
    }
    EVP_CIPHER_CTX_free(ctx);
}

// Init measures the text with strlen, so this works only for keys without a zero byte: the text
// would end there and the rest of the key would be lost.
std::string keyText(const Bytes& key) { return std::string(key.begin(), key.end()); }

TEST(CGAesTest, EncryptsWithTheFirstSixteenKeyCharactersAndTheFixedVector) {
    // The NIST key has no zero byte, so it serves as a key text.
    CGAes aes;
    const std::string text = keyText(kNistKey);
    ASSERT_TRUE(aes.Init(reinterpret_cast<const unsigned char*>(text.c_str())));
    Bytes out(kNistPlain.size());
    unsigned written = 0;
    ASSERT_TRUE(aes.EncryptAes(kNistPlain.data(), 64, out.data(), written));

    Bytes expected(64);
    unsigned n = 0;
    // The expected bytes come from aes128Cfb128, which the known-answer test covers, with the
    // vector built from the class constant. A mismatch therefore points to the key or vector that
    // CGAes passes on.
    const Bytes iv(16, CGAes::kIvByte);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(
        aes128Cfb128(ctx, true, kNistKey.data(), iv.data(), kNistPlain.data(), 64, expected.data(), n));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(expected, out);
    EXPECT_NE(kNistCipher, out) << "the vector is the fixed one, not the NIST one";

    // A longer text sharing the first 16 characters encrypts identically.
    CGAes longer;
    // 16 + 20 = 36 characters, well below the limit of 256, so Init accepts the text and only the
    // key selection is tested.
    const std::string extended = text + "tail-that-is-ignored";
    ASSERT_TRUE(longer.Init(reinterpret_cast<const unsigned char*>(extended.c_str())));
    Bytes other(64);
    ASSERT_TRUE(longer.EncryptAes(kNistPlain.data(), 64, other.data(), written));
    EXPECT_EQ(out, other);
    aes.Uninit();
    longer.Uninit();
}

// Ten bytes are less than one block, so the length checks also show that nothing is padded to 16.
TEST(CGAesTest, EachCallStartsAnewAndDecryptInvertsEncrypt) {
    CGAes aes;
    ASSERT_TRUE(aes.Init(reinterpret_cast<const unsigned char*>("0123456789ABCDEF0123")));
    const unsigned char in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    unsigned char first[10], second[10], back[10];
    unsigned n1 = 0, n2 = 0, n3 = 0;
    ASSERT_TRUE(aes.EncryptAes(in, 10, first, n1));
    // If the stream went on from the first call, the same input would meet different keystream
    // bytes and the comparison below would fail.
    ASSERT_TRUE(aes.EncryptAes(in, 10, second, n2));
    EXPECT_EQ(10u, n1);
    EXPECT_EQ(0, std::memcmp(first, second, 10));
    // Without this check, a cipher that merely copied its input would pass both the repeat and the
    // round-trip comparison.
    EXPECT_NE(0, std::memcmp(first, in, 10));
    ASSERT_TRUE(aes.DecryptAes(first, 10, back, n3));
    EXPECT_EQ(10u, n3);
    EXPECT_EQ(0, std::memcmp(back, in, 10));

    // A short key text leaves zero bytes in the key.
    CGAes shortKey, padded;
    ASSERT_TRUE(shortKey.Init(reinterpret_cast<const unsigned char*>("abc")));
    // Three letters and 13 zero bytes make the 16-byte key that Init builds by clearing its buffer
    // before copying "abc".
    const Bytes zeroKey = {'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes iv(16, CGAes::kIvByte);
    unsigned char viaClass[10], direct[10];
    ASSERT_TRUE(shortKey.EncryptAes(in, 10, viaClass, n1));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(aes128Cfb128(ctx, true, zeroKey.data(), iv.data(), in, 10, direct, n2));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(0, std::memcmp(viaClass, direct, 10));
}

TEST(CGAesTest, InitTakesKeyTextsShorterThan256AndCallsNeedInit) {
    // The limit lies between 255 and 256: 255 characters and the terminator just fill the 256-byte
    // buffer. 300 shows that lengths further out are refused as well.
    const struct {
        size_t length;
        bool ok;
    } cases[] = {{0, true}, {16, true}, {255, true}, {256, false}, {300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        CGAes aes;
        const std::string text(c.length, 'k');
        EXPECT_EQ(c.ok, aes.Init(reinterpret_cast<const unsigned char*>(text.c_str())));
        // Init twice replaces the contexts (sanitizers see no leak).
        if (c.ok) {
            // The second Init runs on an object that already holds two contexts, which it has to
            // free before making new ones.
            EXPECT_TRUE(aes.Init(reinterpret_cast<const unsigned char*>(text.c_str())));
        }
    }
    CGAes fresh;
    // A refused Init makes no contexts, so the two calls below still find null pointers and return
    // false.
    EXPECT_FALSE(fresh.Init(nullptr));
    unsigned char buf[4] = {};
    unsigned n = 7;
    EXPECT_FALSE(fresh.EncryptAes(buf, 4, buf, n));
    EXPECT_FALSE(fresh.DecryptAes(buf, 4, buf, n));
    ASSERT_TRUE(fresh.Init(reinterpret_cast<const unsigned char*>("key")));
    // Uninit sets the pointers to null after freeing them; the call below relies on that to be
    // refused instead of using a freed context.
    EXPECT_TRUE(fresh.Uninit());
    EXPECT_FALSE(fresh.EncryptAes(buf, 4, buf, n)) << "after Uninit";
}

}  // namespace
}  // namespace cg::client::game
