/*
 * Tests the UUID, URL codec and sleep helpers through their exported functions.
 */
#include "gamelink/util/sleep.h"
#include "gamelink/util/urlcodec.h"
#include "gamelink/base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <string>

namespace {

TEST(GamelinkUuid, RandomVersionFourWithoutTerminator) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        // The buffer is larger than the UUID and filled with '#', so a write past 32 characters
        // would show.
        char buf[40];
        std::memset(buf, '#', sizeof(buf));
        ASSERT_EQ(uuid_get(buf), 0);
        EXPECT_EQ(buf[32], '#');  // exactly 32 characters written
        std::string text(buf, 32);
        // The fixed 4 at index 12 is the version digit; index 16 holds the variant, one of 8, 9, a
        // or b.
        ASSERT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(uuid_get(nullptr), -1);
}

TEST(GamelinkUrlCodec, EncodesAndDecodes) {
    char* encoded = urlcodec_encode("a b&c=\xe4\xba\x91/~");
    ASSERT_NE(encoded, nullptr);
    EXPECT_STREQ(encoded, "a%20b%26c%3D%E4%BA%91%2F~");
    char* decoded = urlcodec_decode(encoded);
    EXPECT_STREQ(decoded, "a b&c=\xe4\xba\x91/~");
    urlcodec_free(encoded);
    urlcodec_free(decoded);

    // The decoder produces five bytes here, but the zero in the middle hides "cd" from a C string
    // reader.
    char* cut = urlcodec_decode("ab%00cd");
    EXPECT_STREQ(cut, "ab");  // a decoded zero ends the text
    urlcodec_free(cut);
    EXPECT_EQ(urlcodec_encode(nullptr), nullptr);
    EXPECT_EQ(urlcodec_encode(""), nullptr);
    EXPECT_EQ(urlcodec_decode(""), nullptr);
    urlcodec_free(nullptr);
}

TEST(GamelinkSleep, SleepsAtLeastTheDurationAndNotForNothing) {
    // None of these may block, down to the most negative value.
    for (int64_t none : {int64_t(0), int64_t(-1), INT64_MIN}) {
        sleep_ms(none);
        sleep_us(none);
        sleep_ns(none);
    }
    auto start = std::chrono::steady_clock::now();
    sleep_ms(20);
    sleep_us(5000);
    sleep_ns(5000000);
    // 20 ms + 5000 us + 5000000 ns make 30 ms; only the lower bound is checked, since a sleep may
    // run longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
