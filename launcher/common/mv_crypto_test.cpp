#include "launcher/common/mv_crypto.h"

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/exceptn.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace MORVA {
namespace Common {
namespace {

// A 2048-bit key pair made for these tests only.
const char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtc3AD8Mpke1CPSu9zL2T\n"
    "55NbMy/TdL+zm0gWyOdoVhcLFBqy0ImwgMsxdVGbwIxFn2+3pRkGT6lH4Wf7xZQs\n"
    "/0RBb9aWHZysvmQkzSesdiuDWgYr4zir2nRZ6klUdRqoKnY1AwXQUEmuByh3KBb7\n"
    "w8gZPqaeBR8YFpA4vs815OTb5KSXdODPKwOuuKAsch2C/sybcKVtFo0xtmv539ae\n"
    "i2nQelNY49/32mQTnFBvVOkdX5oKk82apAPZhxxlDUpo69A3EiokdgktZJu7P8fv\n"
    "fwuRTIHCBwSYBCODt8hqzEw5eWMjcaVIvrp7eHKTcBrNoZwauh7bMPg3QIyiUX8q\n"
    "VwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
const char kPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC1zcAPwymR7UI9\n"
    "K73MvZPnk1szL9N0v7ObSBbI52hWFwsUGrLQibCAyzF1UZvAjEWfb7elGQZPqUfh\n"
    "Z/vFlCz/REFv1pYdnKy+ZCTNJ6x2K4NaBivjOKvadFnqSVR1GqgqdjUDBdBQSa4H\n"
    "KHcoFvvDyBk+pp4FHxgWkDi+zzXk5NvkpJd04M8rA664oCxyHYL+zJtwpW0WjTG2\n"
    "a/nf1p6LadB6U1jj3/faZBOcUG9U6R1fmgqTzZqkA9mHHGUNSmjr0DcSKiR2CS1k\n"
    "m7s/x+9/C5FMgcIHBJgEI4O3yGrMTDl5YyNxpUi+unt4cpNwGs2hnBq6Htsw+DdA\n"
    "jKJRfypXAgMBAAECggEAF2xahMK0oLwnHvHQyAfbfig/xXjcT0bCTDezKnqYuGbK\n"
    "+Echp2PmCAyl4viluYluZZv41t5CMDyeKeNsznLzLTGia1dZYJf8BaJUv33kvBY1\n"
    "G9cptmJpzyvTHdq0H/ZUQ6GWiOd/Lv5J3AWRpz+he62p2vw6kGxbfSS4ZZUVhizh\n"
    "8SNGq0fyec1ypRQeU5GYn4TBBsQGuTgAWMxlWRnNORFlavEyXfk6kzSUtLRhvSeI\n"
    "zsN/euvmo+T1A8rd4vYeXRUlDXrf+7w/pZKm+0CD7xBm26S8bjfvxTfYfMWwNJfm\n"
    "/cTtIhMl+ZvuyNHq/BwNotiq9odsOivdhwofItEPKQKBgQD+lLQmTXdqYffjiZt7\n"
    "qqUoKfayN4vbrsXJoMJIP/fW9DU5+Pg7yl0SPYA1/EeMjyHvlJdEn7RKKGFFRgRA\n"
    "vtus7xmsskRcqzAj2hmrKHIYyaQEvEWfZXr9TPmQITozZVKD0f+/asDCEaj6X3OS\n"
    "iXcIbPBYO73O9fJvDAOa8kPCBQKBgQC20TDayYbUjqzNVy1qlLgb5YowYp1RVbUR\n"
    "IHv6pZsjobehW/RYMg0iDhCMQvlmWVxRL5vVkzgukAqlNb+m0BhJRAHG7A1u5mZ+\n"
    "AAi2Caqx3TPeTQqAYzYq/zZkHKjOdgpd+O1xvbHxbM5ObsQr0jQvebUNmNC3797A\n"
    "PpI9hdodqwKBgQDyWjPJhtOYlZz7ooM+ziuduZ0c+Z4NyyqFEKIDT8orep21C5uc\n"
    "p7/EXoHQYtLmL1g6EDWU4YgrVJeM7+Oak1bjIVdKvQYxRdJ1PupSsxUzHboju+t3\n"
    "m47i1kV5/Pe/98P+s4qI+iJ4XYGEoBuQs4Z6oeKHzI+cFyzso/5Gojz41QKBgCJ7\n"
    "7yU14lLx3rKVASIbj2bjs19RGq+e5Rqn7/rlhhAAjyzGtZ51QnjsAj8S2wxtSrad\n"
    "rl1o+a3+yaNEMjR7CDm5tEQbfqUunKKjywDbbfFC8me6TILPNAaEQXQ827KmHWqA\n"
    "a/mKeKg7h+bPif1iFynlYTuBWc14V6IXq2ojd3MlAoGABusRqWT9YgPanmo2/VDF\n"
    "dsWNiLrnvVwidR2jeVsmPbqOoJdrLIQHXQYqBy7kvbppiruiu+keKc+czkAL1OBR\n"
    "qxPb4cH+G07c/U8fs2oWD8oKXQyT1vY1h6jZlvNcEO/TAmCHACPRGOeODxtjV/Bw\n"
    "7TA46scBaSnPJOxa+sH+y40=\n"
    "-----END PRIVATE KEY-----\n";

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(MVCryptoTest, EncodeURLKeepsOnlyTheUnreservedCharacters) {
    struct Case {
        std::string text, encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"%", "%25"},
        {"/=&+", "%2F%3D%26%2B"},
        {"a b\n", "a%20b%0A"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7F", 2), "%00%7F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MVCrypto::EncodeURL(c.text), c.encoded);
        EXPECT_EQ(MVCrypto::DecodURL(c.encoded), c.text);
    }
    EXPECT_EQ(MVCrypto::DecodURL("%zz%4"), "%zz%4");
    EXPECT_EQ(MVCrypto::DecodURL("%c3%a9"), "\xC3\xA9");
}

TEST(MVCryptoTest, Base64FollowsRfc4648) {
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MVCrypto::Base64Encode(bytes(c.text)), c.encoded);
        EXPECT_EQ(MVCrypto::Base64Decode(c.encoded), bytes(c.text));
    }
    EXPECT_EQ(MVCrypto::Base64Decode("Zm9v\r\nYmFy \t"), bytes("foobar"));
    // What is no Base64 throws; nothing partial comes back.
    EXPECT_THROW(MVCrypto::Base64Decode("Zm9v*mFy"), Botan::Invalid_Argument);
}

TEST(MVCryptoTest, MD5FollowsRfc1321InUpperCase) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MVCrypto::MD5(std::string(c.text)), c.digest);
        EXPECT_EQ(MVCrypto::MD5(bytes(c.text)), c.digest);
    }
}

TEST(MVCryptoTest, RSAEncryptsOneRandomlyPaddedBlockForTheKey) {
    const std::vector<uint8_t> data = bytes("user text%20to send");
    const std::vector<uint8_t> first = MVCrypto::RSAEncrypt(kPublicKey, data);
    const std::vector<uint8_t> second = MVCrypto::RSAEncrypt(kPublicKey, data);
    EXPECT_EQ(first.size(), 256u);
    EXPECT_EQ(second.size(), 256u);
    EXPECT_NE(first, second);

    Botan::AutoSeeded_RNG rng;
    Botan::DataSource_Memory source(kPrivateKey);
    std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(source);
    Botan::PK_Decryptor_EME decryptor(*key, rng, "EME-PKCS1-v1_5");
    for (const auto& cipher : {first, second}) {
        const Botan::secure_vector<uint8_t> plain = decryptor.decrypt(cipher);
        EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), data);
    }
}

TEST(MVCryptoTest, RSAEncryptThrowsForBadKeysAndOverlongData) {
    EXPECT_ANY_THROW(MVCrypto::RSAEncrypt("not a key", bytes("x")));
    EXPECT_ANY_THROW(MVCrypto::RSAEncrypt(kPrivateKey, bytes("x")));
    EXPECT_NO_THROW(MVCrypto::RSAEncrypt(kPublicKey, std::vector<uint8_t>(245, 1)));
    EXPECT_ANY_THROW(MVCrypto::RSAEncrypt(kPublicKey, std::vector<uint8_t>(246, 1)));
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
