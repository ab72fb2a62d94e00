/*
 * Feeds flag lists to parseRoadScript as an argument array and checks the script or the refusal
 * that comes back. One helper builds the array, and the tests cover the defaults, the transport
 * with its loss, and a row of other flags with bad values. Each parse gets a fresh script, because
 * the parser writes only the fields its flags name and leaves the rest as they were.
 */
#include "tests/peers/testbed/road_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool parse(std::vector<std::string> args, testbed::RoadScript& script, std::string& why) {
    // The parser starts at index 1, so a program name has to fill index 0. `args` is taken by
    // value so that data() gives the writable char* argv needs, and the strings outlive the call.
    std::vector<char*> argv{const_cast<char*>("testbed_service")};
    for (std::string& a : args) argv.push_back(a.data());
    return testbed::parseRoadScript(static_cast<int>(argv.size()), argv.data(), script, why);
}

TEST(RoadScript, DefaultsAreTheMainJobsRoad) {
    testbed::RoadScript script;
    std::string why;
    ASSERT_TRUE(parse({}, script, why));
    EXPECT_EQ(script.playSeconds, 10);
    EXPECT_EQ(script.queueRounds, 1);
    EXPECT_EQ(script.speedTestPort, 20007);
    EXPECT_EQ(script.probePort, 20008);
    // No --timeout was given, so this is 150 plus the 10 seconds of play.
    EXPECT_EQ(script.timeoutSeconds, 160);
    EXPECT_FALSE(script.regionRefused);
    EXPECT_EQ(script.scheduleError, 0);
    EXPECT_EQ(script.transport, testbed::RoadTransport::kTcp);
    EXPECT_EQ(script.udpLossPercent, 0);
    EXPECT_EQ(script.minShownPercent, testbed::kDefaultMinShownPercent);
}

// The UDP loss only exists beside a transport that has a UDP path.
TEST(RoadScript, ReadsTheTransportAndTheLossOfItsUdpPath) {
    // `transport` and `loss` are compared only in rows with `ok` true; in the others they just
    // fill the struct. The rows hold both orders of the two flags, the upper limit 50 with 51 just
    // past it, and nan, which converts but fails the range.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        testbed::RoadTransport transport;
        double loss;
    } cases[] = {
        {{"--transport", "tcp"}, true, testbed::RoadTransport::kTcp, 0},
        {{"--transport", "bsx", "--loss", "1"}, true, testbed::RoadTransport::kBsx, 1},
        {{"--loss", "0.5", "--transport", "stream"}, true, testbed::RoadTransport::kStream, 0.5},
        {{"--transport", "stream", "--loss", "50"}, true, testbed::RoadTransport::kStream, 50},
        {{"--loss", "1"}, false, testbed::RoadTransport::kTcp, 0},
        {{"--transport", "tcp", "--loss", "1"}, false, testbed::RoadTransport::kTcp, 0},
        {{"--transport", "bsx", "--loss", "51"}, false, testbed::RoadTransport::kBsx, 0},
        {{"--transport", "bsx", "--loss", "-1"}, false, testbed::RoadTransport::kBsx, 0},
        {{"--transport", "bsx", "--loss", "nan"}, false, testbed::RoadTransport::kBsx, 0},
        {{"--transport", "bsx", "--loss", "1%"}, false, testbed::RoadTransport::kBsx, 0},
        {{"--transport", "bsx", "--loss"}, false, testbed::RoadTransport::kBsx, 0},
        {{"--transport", "udp"}, false, testbed::RoadTransport::kTcp, 0},
        {{"--transport"}, false, testbed::RoadTransport::kTcp, 0},
    };
    for (const Case& c : cases) {
        testbed::RoadScript script;
        std::string why;
        const bool ok = parse(c.args, script, why);
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(ok, c.ok) << line << why;
        if (!ok) {
            EXPECT_FALSE(why.empty()) << line;
            // A refused script may be half filled, so its fields are not compared: --transport bsx
            // --loss 51 has already set kBsx.
            continue;
        }
        EXPECT_EQ(script.transport, c.transport) << line;
        // Exact comparison works because 0.5 and the whole numbers used here have exact binary
        // forms.
        EXPECT_EQ(script.udpLossPercent, c.loss) << line;
    }
    EXPECT_STREQ(testbed::roadTransportName(testbed::RoadTransport::kTcp), "tcp");
    EXPECT_STREQ(testbed::roadTransportName(testbed::RoadTransport::kBsx), "bsx");
    EXPECT_STREQ(testbed::roadTransportName(testbed::RoadTransport::kStream), "stream");
}

TEST(RoadScript, ReadsEachFlagAndRefusesBadValues) {
    testbed::RoadScript script;
    std::string why;
    ASSERT_TRUE(parse({"--seconds", "3", "--region-refused", "--schedule-error", "30001", "--queue-rounds",
                       "0", "--drop-after", "2", "--stall", "schedule", "--speedtest-port", "0",
                       "--probe-port", "0", "--timeout", "90", "--min-shown", "25"},
                      script, why))
        << why;
    EXPECT_EQ(script.playSeconds, 3);
    EXPECT_TRUE(script.regionRefused);
    EXPECT_EQ(script.scheduleError, 30001);
    EXPECT_EQ(script.queueRounds, 0);
    EXPECT_EQ(script.dropAfterSeconds, 2);
    EXPECT_EQ(script.stalls.count("schedule"), 1u);
    EXPECT_EQ(script.speedTestPort, 0);
    // A given time-out stands as it is; the computed one would have been 153.
    EXPECT_EQ(script.timeoutSeconds, 90);
    EXPECT_EQ(script.minShownPercent, 25);

    // Each row breaks one rule: a missing value, one outside the range, trailing text, an unknown
    // stall name or an unknown flag. The long row of nines overflows strtol, which reports it
    // through errno.
    const std::vector<std::vector<std::string>> bad = {
        {"--seconds"},
        {"--seconds", "0"},
        {"--seconds", "3x"},
        {"--probe-port", "-1"},
        {"--probe-port", "65536"},
        {"--stall", "everything"},
        {"--player"},
        {"--unknown"},
        {"--queue-rounds", "99999999999999999999"},
        {"--min-shown"},
        {"--min-shown", "101"},
        {"--min-shown", "-1"},
    };
    for (const auto& args : bad) {
        testbed::RoadScript s;
        EXPECT_FALSE(parse(args, s, why)) << args[0];
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
