#include "tests/peers/testbed/play_over_time.h"

#include <gtest/gtest.h>

namespace testbed {
namespace {

// Pictures every `everyMs` from `fromMs` up to (not including) `toMs`.
std::vector<int64_t> pictures(int64_t fromMs, int64_t toMs, int64_t everyMs = 40) {
    std::vector<int64_t> out;
    for (int64_t t = fromMs; t < toMs; t += everyMs) out.push_back(t);
    return out;
}

std::vector<int64_t> operator+(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

MachinePaint painted(double perSecond, double openMs = 0) {
    MachinePaint m;
    m.measured = true;
    m.paintsPerSecond = perSecond;
    m.openMs = openMs;
    return m;
}

// A 20 s play from 1 s to 21 s. The share of decoded frames shown saw none
// of the frozen ones: the player stopped for half the play still showed
// 94.7 % of what it decoded, and the road said ok.
TEST(PlayStillsTest, AFrozenGameFailsAndAReconnectionsOutageIsNotAStill) {
    struct Case {
        const char* name;
        std::vector<int64_t> shown;
        std::vector<int64_t> reconnecting;
        MachinePaint machine;
        int stills;
        int64_t stillMs;
        bool passes;
    } const cases[] = {
        {"a steady play", pictures(1000, 21000), {}, painted(60), 0, 0, true},
        {"the player stopped for half the play",
         pictures(1000, 6000) + pictures(16000, 21000),
         {},
         painted(60),
         1,
         10040,
         false},
        {"stopped 2 s", pictures(1000, 9000) + pictures(11000, 21000), {}, painted(60), 1, 2040, true},
        {"a picture every 2 s while the machine paints 60 a second",
         pictures(1000, 21000, 2000),
         {},
         painted(60),
         10,
         20000,
         false},
        {"a machine that paints 1.5 a second, a picture every 0.7 s",
         pictures(1000, 21000, 700),
         {},
         painted(1.5),
         0,
         0,
         true},
        {"frozen for the last 8 s", pictures(1000, 13000), {}, painted(60), 1, 8040, false},
        // A reconnection's outage is judged by how soon video came back.
        {"an outage holding a reconnection",
         pictures(1000, 6000) + pictures(16000, 21000),
         {9000},
         painted(60),
         0,
         0,
         true},
        {"a reconnection elsewhere",
         pictures(1000, 6000) + pictures(16000, 21000),
         {18000},
         painted(60),
         1,
         10040,
         false},
        {"not measured: a second", pictures(1000, 21000, 900), {}, MachinePaint(), 0, 0, true},
        // The window's opening, from the first frame to the next picture, is
        // judged by the bare window's opening on the same machine: 8 times
        // 0.3 s.
        {"a slow opening on a starved machine",
         std::vector<int64_t>{1000} + pictures(2800, 21000),
         {},
         painted(10, 300),
         0,
         0,
         true},
        {"the same opening where the bare window opened at once",
         std::vector<int64_t>{1000} + pictures(2800, 21000),
         {},
         painted(10, 20),
         1,
         1800,
         true},
        {"an opening past its allowance",
         std::vector<int64_t>{1000} + pictures(7000, 21000),
         {},
         painted(10, 300),
         1,
         6000,
         false},
        {"stopped in its opening: never more than 4 s",
         std::vector<int64_t>{1000} + pictures(7000, 21000),
         {},
         painted(10, 1000),
         1,
         6000,
         false},
        {"one picture in all", {1000}, {}, painted(10, 300), 1, 20000, false},
    };
    for (const Case& c : cases) {
        const PlayStills p = playStills(c.shown, 1000, 21000, c.reconnecting, stillRule(c.machine));
        EXPECT_EQ(p.playMs, 20000) << c.name;
        EXPECT_EQ(p.stills, c.stills) << c.name;
        EXPECT_EQ(p.stillMs, c.stillMs) << c.name;
        EXPECT_EQ(p.permille() <= kMaxStillPermille, c.passes) << c.name << ": " << p.permille();
    }
    // The longest still is placed in the play: from the last picture
    // before the stop, 4.96 s into the play.
    const PlayStills stopped =
        playStills(pictures(1000, 6000) + pictures(16000, 21000), 1000, 21000, {}, StillRule());
    EXPECT_EQ(stopped.longestFromMs, 4960);
    EXPECT_EQ(stopped.longestMs, 10040);
    // Pictures outside the play do not count; an empty play judges nothing.
    EXPECT_EQ(playStills(pictures(0, 30000), 1000, 21000, {}, StillRule()).stills, 0);
    EXPECT_EQ(playStills({}, 1000, 1000, {}, StillRule()).permille(), 0);
}

TEST(VideoBackTest, EveryReconnectionMustShowVideoAgainInTime) {
    EXPECT_EQ(videoBackFailure({}), "");
    EXPECT_EQ(videoBackFailure({{5000, 6200}, {9000, 9000 + kVideoBackLimitMs}}), "");
    // The stream road whose connections were destroyed: reconnected, and
    // no video again.
    EXPECT_EQ(videoBackFailure({{5000, 6200}, {9000, -1}}),
              "after reconnection 2 no video came back (limit 10.0 s)");
    EXPECT_EQ(videoBackFailure({{5000, 17000}}),
              "after reconnection 1 video came back after 12.0 s (limit 10.0 s)");
}

// The road's transport rule is the player's: the first session runs the
// transport asked for, every reconnection's runs plain TCP.
TEST(TransportRuleTest, ReconnectionsRunTcpWhateverTheTransport) {
    struct Case {
        const char* name;
        int first;
        std::vector<int> sessions;
        std::string failure;
    } const cases[] = {
        {"a bsx road", 2, {2}, ""},
        {"a frozen testbed's reconnections over TCP", 2, {2, 1, 1}, ""},
        {"a stream road's reconnection", 4, {4, 1}, ""},
        {"a reconnection that stayed on bsx",
         2,
         {2, 2},
         "after reconnection 1 the session ran bsx (protocol type 2), not tcp as the player's reconnection "
         "does"},
        {"a bsx road that ran tcp", 2, {1}, "the session ran tcp (protocol type 1), not bsx"},
        {"nothing in the log", 4, {}, "the session ran no transport the player's log names, not stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(transportRuleFailure(c.first, c.sessions), c.failure) << c.name;
}

}  // namespace
}  // namespace testbed
