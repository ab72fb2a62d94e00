/*
 * Tests the clock's base, its reading from a second thread, the calendar conversions and the dump
 * switch. Base, folder and flag are process-wide, so the tests share them: the first clock test
 * needs an unset base, the threaded one sets a later time than the first, and the switch test
 * expects the initial folder.
 */
#include "gamelink/base/time.h"

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nothing else in this process sets a base.
TEST(GamelinkTime, ABaseSetFromTheServerTimeIsReadBackWithTheElapsedTime) {
    EXPECT_EQ(time_base_ns(), 0);
    struct tm origin = time_tm_gm();
    // tm_year counts from 1900, so 80 stands for 1980; with no base set the clock is the bare
    // steady counter.
    EXPECT_LT(origin.tm_year, 80);  // the counter's origin reads as a date near 1970

    const int64_t serverNs = 1700000000123LL * 1000000;
    int64_t before = steadyNs();
    time_base_ns_set(serverNs);
    int64_t read = time_ns();
    int64_t after = steadyNs();
    EXPECT_GE(read, serverNs);
    // The base is computed from a counter reading taken after "before", and time_ns takes its own
    // ahead of "after", so the surplus over serverNs cannot exceed the interval between the two.
    EXPECT_LE(read - serverNs, after - before);
    EXPECT_GE(time_ms(), 1700000000123LL);
    // Dividing by 1000 leaves slack: 1700000000 to 1700000999 s all give 1700000.
    EXPECT_EQ(time_s() / 1000, 1700000);

    int64_t base = time_base_ns();
    // Zero and negative values must leave the base untouched, down to the smallest int64_t.
    for (int64_t ignored : {int64_t(0), int64_t(-5), INT64_MIN}) {
        time_base_ns_set(ignored);
        EXPECT_EQ(time_base_ns(), base);
    }
    int64_t a = time_ns();
    int64_t b = time_ns();
    EXPECT_LE(a, b);
}

// The player's threads read the clock while it sets the base from the
// server's time: the reader comes to see the new base, and under
// ThreadSanitizer the two meet without a race.
TEST(GamelinkTime, TheBaseIsSetWhileAnotherThreadReadsTheClock) {
    // 100 million seconds or so beyond the first test's time, so a base left by that test cannot
    // satisfy the reader early.
    const int64_t laterServerNs = 1800000000000LL * 1000000;
    std::atomic<bool> reading{false};
    std::atomic<bool> sawTheBase{false};
    std::thread reader([&] {
        reading = true;
        // Bounded, so a base that never shows fails the test instead of
        // hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (time_ns() >= laterServerNs) {
                sawTheBase = true;
                return;
            }
            std::this_thread::yield();
        }
    });
    while (!reading) std::this_thread::yield();
    // The reader has raised its flag by now, so the base changes while that thread is in or near
    // its polling loop.
    time_base_ns_set(laterServerNs);
    reader.join();
    EXPECT_TRUE(sawTheBase.load()) << "the reading thread never saw the new base";
    EXPECT_GE(time_ns(), laterServerNs);
}

TEST(GamelinkTime, CalendarRecordsOfGivenTimes) {
    // With the zone set to UTC the local-time rows can expect the same fields as the UTC rows.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        struct tm (*convert)(int64_t);
        int64_t value;
        int year, mon, mday, hour, min, sec;
    };
    // Years count from 1900 and months from 0, so 123, 10, 14 is 14 November 2023. The fractions
    // of 999 check that division drops them instead of rounding up.
    const Case cases[] = {
        {time_tm_gm_from_s, 1700000000, 123, 10, 14, 22, 13, 20},
        {time_tm_gm_from_ms, 1700000000999, 123, 10, 14, 22, 13, 20},
        {time_tm_gm_from_us, 1700000000999999, 123, 10, 14, 22, 13, 20},
        {time_tm_gm_from_ns, 1700000000999999999, 123, 10, 14, 22, 13, 20},
        {time_tm_local_from_s, 1700000000, 123, 10, 14, 22, 13, 20},
        {time_tm_local_from_ms, 1700000000999, 123, 10, 14, 22, 13, 20},
        // Truncation toward zero: -1500 ms is -1 s.
        {time_tm_gm_from_ms, -1500, 69, 11, 31, 23, 59, 59},
        {time_tm_gm_from_ns, -1500000, 70, 0, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        struct tm t = c.convert(c.value);
        EXPECT_EQ(t.tm_year, c.year);
        EXPECT_EQ(t.tm_mon, c.mon);
        EXPECT_EQ(t.tm_mday, c.mday);
        EXPECT_EQ(t.tm_hour, c.hour);
        EXPECT_EQ(t.tm_min, c.min);
        EXPECT_EQ(t.tm_sec, c.sec);
    }
    struct tm huge = time_tm_gm_from_s(INT64_MAX);  // beyond any calendar: all zeros
    EXPECT_EQ(huge.tm_year, 0);
    EXPECT_EQ(huge.tm_mday, 0);
}

TEST(GamelinkTime, ElementaryStreamSwitch) {
    const morva::platform::testing::TempTree tree;
    const std::string& root = tree.root();
    EXPECT_STREQ(debug_es_get_path(), "./es/");

    std::string windows = std::string(root) + "\\dump\\es";
    debug_es_set_path(windows.c_str());
    EXPECT_EQ(std::string(debug_es_get_path()), std::string(root) + "/dump/es/");
    std::string folder = std::string(root) + "/es_dump/";
    debug_es_set_path(folder.c_str());
    EXPECT_EQ(std::string(debug_es_get_path()), folder);
    debug_es_set_path("");
    debug_es_set_path(nullptr);
    // One character over the limit, so the folder set before must survive, as it does after "" and
    // null.
    debug_es_set_path(std::string(4095, 'a').c_str());
    EXPECT_EQ(std::string(debug_es_get_path()), folder);

    EXPECT_EQ(debug_es_running(), 0);
    // The temporary root exists and only es_dump is missing, so creating a single level is enough
    // here.
    EXPECT_EQ(debug_es_on(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(debug_es_on(), -1);  // exists now
    EXPECT_EQ(debug_es_running(), 1);
    debug_es_off();
    EXPECT_EQ(debug_es_running(), 0);
}

}  // namespace
