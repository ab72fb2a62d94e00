#include "brisel-sdk/qos/double_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-sdk/log/log.h"

namespace brisel {
namespace {

// Every listener call as text, e.g. "retran 0 6", "change 1 2 17", "check 15 9", "beat 2 14".
class RecordingListener : public IRateControlListener {
public:
    void onRetranData(int channel, int reason) override { add("retran", channel, reason); }
    void onChangeSendChannel(int from, int to, int reason) override { add("change", from, to, reason); }
    void onSendRateChanged(int channel, int oldRate, int newRate, int reason) override {
        add("rate", channel, oldRate, newRate, reason);
    }
    void onEnterDiscard(int reason) override { add("discard", reason); }
    void onRequestCheck(int64_t delayMs, int reason) override {
        add("check", static_cast<int>(delayMs), reason);
    }
    void onRequestHeartBeat(int channel, int reason) override { add("beat", channel, reason); }

    // Events since the last take, without the re-check requests (counted apart).
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    int checkRequests = 0;

private:
    template <typename... Args>
    void add(const char* name, Args... args) {
        std::string s = name;
        for (int v : {args...}) s += " " + std::to_string(v);
        if (s.rfind("check ", 0) == 0) {
            checkRequests++;
            EXPECT_EQ(s, "check 15 9");
            return;
        }
        events.push_back(s);
    }
    std::vector<std::string> events;
};

std::mutex g_logMutex;
std::vector<std::string> g_logLines;

int captureLog(int level, const char* line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.push_back(line);
    return 0;
}

int countLines(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    int n = 0;
    for (const auto& l : g_logLines)
        if (l.find(text) != std::string::npos) n++;
    return n;
}

using Strings = std::vector<std::string>;

class DoubleControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_logLines.clear();
        }
        setLogLevel(kLogVerbose);
        setLogCallback(captureLog);
        control.setListener(listener);
    }
    void TearDown() override { setLogCallback(nullptr); }

    void segmentRtt(int channel, int rtt) {
        control.updateInfo(channel, kRcKeySegmentRtt, rtt);
        control.checkState(channel, kRcCheckSegmentRtt);
    }
    void keepAliveRtt(int channel, int rtt) {
        control.updateInfo(channel, kRcKeyKeepAliveRtt, rtt);
        control.checkState(channel, kRcCheckKeepAliveRtt);
    }
    // One turn of the 15 ms re-check loop.
    void periodic() {
        nowMs += 15;
        control.checkState(0, kRcCheckPeriodic);
    }
    // Two fixed channels, 1 first (current), both with a 20 ms minimum
    // segment rtt; then two slow round trips on 1 enter the double state.
    void enterDouble() {
        control.addChannel(1, 0);
        control.addChannel(2, 0);
        segmentRtt(1, 20);
        segmentRtt(2, 20);
        segmentRtt(1, 150);
        segmentRtt(1, 150);
        ASSERT_EQ(control.state(), DoubleControl::kStateDouble);
        listener->take();
    }
    // Periodic checks until the 5000 ms quiet period after entering the
    // double state is over; nothing may be decided meanwhile.
    void waitOutQuiet(int64_t enteredMs) {
        while (nowMs + 15 < enteredMs + DoubleControl::kQuietAfterDoubleMs) periodic();
        EXPECT_EQ(listener->take(), Strings{});
        EXPECT_EQ(control.state(), DoubleControl::kStateDouble);
    }

    int64_t nowMs = 1000000;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    DoubleControl control{[this] { return nowMs; }};
};

TEST_F(DoubleControlTest, SecondSlowSegmentRoundTripEntersDoubleState) {
    struct Case {
        int minRtt;  // first sample, sets the minimum
        int rtt;     // then sent twice
        bool slow;
    } cases[] = {
        {20, 60, false},   // within minimum + 50
        {20, 70, false},   // exactly minimum + 50
        {20, 75, true},    // above minimum + 50
        {90, 101, true},   // above 100 whatever the minimum
        {90, 100, false},  // 100 itself and within minimum + 50
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << c.minRtt << " rtt " << c.rtt);
        auto rec = std::make_shared<RecordingListener>();
        DoubleControl dc([this] { return nowMs; });
        dc.setListener(rec);
        dc.addChannel(1, 0);
        dc.addChannel(2, 0);
        dc.updateInfo(1, kRcKeySegmentRtt, c.minRtt);
        dc.checkState(1, kRcCheckSegmentRtt);
        dc.updateInfo(1, kRcKeySegmentRtt, c.rtt);
        dc.checkState(1, kRcCheckSegmentRtt);
        EXPECT_EQ(dc.state(), DoubleControl::kStateSingle) << "the first slow sample only counts";
        EXPECT_EQ(rec->take(), Strings{});
        dc.updateInfo(1, kRcKeySegmentRtt, c.rtt);
        dc.checkState(1, kRcCheckSegmentRtt);
        if (c.slow) {
            EXPECT_EQ(dc.state(), DoubleControl::kStateDouble);
            EXPECT_EQ(rec->take(), Strings{"retran 0 6"});
            EXPECT_EQ(dc.checkSendState(1, 100, 0), kRcSendOnAllChannels);
        } else {
            EXPECT_EQ(dc.state(), DoubleControl::kStateSingle);
            EXPECT_EQ(rec->take(), Strings{});
            EXPECT_EQ(dc.checkSendState(1, 100, 0), kRcSendOnCurrentChannel);
        }
    }
    EXPECT_EQ(countLines("QOSHander [No.1]=>[No.1],changeState[1]=>[2],reason.6\n"), 2);
    EXPECT_EQ(countLines("[No.1] segment_rtt too long:75, times:1\n"), 1);
}

TEST_F(DoubleControlTest, SlowRoundTripsOnOtherChannelsOrWhileQuietChangeNothing) {
    control.addChannel(1, 0);
    control.addChannel(2, 0);
    segmentRtt(2, 20);
    segmentRtt(2, 150);
    segmentRtt(2, 150);
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle) << "channel 2 does not carry the data";

    // Only one channel: nothing to double onto.
    DoubleControl lone([this] { return nowMs; });
    auto rec = std::make_shared<RecordingListener>();
    lone.setListener(rec);
    lone.addChannel(1, 0);
    for (int rtt : {20, 150, 150, 150}) {
        lone.updateInfo(1, kRcKeySegmentRtt, rtt);
        lone.checkState(1, kRcCheckSegmentRtt);
    }
    EXPECT_EQ(lone.state(), DoubleControl::kStateSingle);
    EXPECT_EQ(rec->checkRequests, 0);
}

TEST_F(DoubleControlTest, RecheckLoopRunsOnlyWithSeveralChannels) {
    control.addChannel(1, 0);
    control.checkState(1, kRcCheckReadDone);
    control.checkState(0, kRcCheckPeriodic);
    EXPECT_EQ(listener->checkRequests, 0);

    control.addChannel(2, 0);
    control.checkState(1, kRcCheckReadDone);
    control.checkState(2, kRcCheckReadDone);
    EXPECT_EQ(listener->checkRequests, 1) << "a running loop is not asked again";
    periodic();
    periodic();
    EXPECT_EQ(listener->checkRequests, 3) << "each periodic check keeps the loop going";

    control.removeChannel(2);
    control.checkState(2, kRcCheckChannelRemoved);
    periodic();
    EXPECT_EQ(listener->checkRequests, 3) << "one channel left: the loop stops";
    control.checkState(1, kRcCheckReadDone);
    EXPECT_EQ(listener->checkRequests, 3);
    control.addChannel(3, 0);
    control.checkState(1, kRcCheckReadDone);
    EXPECT_EQ(listener->checkRequests, 4) << "a stopped loop starts again with a second channel";
}

TEST_F(DoubleControlTest, OldUnacknowledgedDataEntersDoubleState) {
    struct Case {
        int minRtt;  // 0: no segment sample on the send channel
        int64_t ageMs;
        bool doubles;
    } cases[] = {
        {20, 70, false},                    // threshold minimum + 50 = 70
        {20, 71, true},  {0, 100, false},   // no sample: the threshold is 100
        {0, 101, true},  {80, 100, false},  // minimum + 50 above 100: 100 applies
        {80, 101, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << c.minRtt << " age " << c.ageMs);
        auto rec = std::make_shared<RecordingListener>();
        DoubleControl dc([this] { return nowMs; });
        dc.setListener(rec);
        dc.addChannel(1, 0);
        dc.addChannel(2, 0);
        if (c.minRtt > 0) {
            dc.updateInfo(1, kRcKeySegmentRtt, c.minRtt);
            dc.checkState(1, kRcCheckSegmentRtt);
        }
        dc.updateInfo(0, kRcKeyOldestUnackedTime, nowMs - c.ageMs);
        dc.updateInfo(0, kRcKeyOldestUnackedGroup, 100);
        dc.updateInfo(0, kRcKeyNextGroup, 103);
        dc.checkState(0, kRcCheckPeriodic);
        EXPECT_EQ(dc.state(), c.doubles ? DoubleControl::kStateDouble : DoubleControl::kStateSingle);
        EXPECT_EQ(rec->take(), c.doubles ? Strings{"retran 0 13"} : Strings{});
    }
    EXPECT_EQ(countLines("checkCacheDataTs, beyondGid:3, beyondTime:71\n"), 1);
}

TEST_F(DoubleControlTest, NoStoredUpstreamDataIsNeverTooOld) {
    // Before the first upstream group the oldest send time is 0.
    control.addChannel(1, 0);
    control.addChannel(2, 0);
    for (int i = 0; i < 20; ++i) periodic();
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
    EXPECT_EQ(listener->take(), Strings{});
}

TEST_F(DoubleControlTest, DoubleStateHoldsForItsQuietPeriodExceptForChannelLoss) {
    enterDouble();
    const int64_t entered = nowMs;
    // Within the quiet period round trips and periodic checks change nothing...
    for (int i = 0; i < 100; ++i) {
        segmentRtt(2, 20);
        segmentRtt(1, 20);
        periodic();
    }
    EXPECT_LT(nowMs, entered + DoubleControl::kQuietAfterDoubleMs);
    EXPECT_EQ(control.state(), DoubleControl::kStateDouble);
    EXPECT_EQ(listener->take(), Strings{});
    EXPECT_EQ(control.checkSendState(1, 10, 0), kRcSendOnAllChannels);

    // ...but a removed channel returns to the single state on the first one.
    control.removeChannel(2);
    control.checkState(2, kRcCheckChannelRemoved);
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
    EXPECT_EQ(control.currentSendChannel(), 1);
    EXPECT_EQ(listener->take(), Strings{});  // already on channel 1: no resend, no change
    EXPECT_EQ(countLines("changeState[2]=>[1],reason.11\n"), 1);
}

TEST_F(DoubleControlTest, EveryFourteenthPeriodicCheckComparesAndPicksTheFasterChannel) {
    enterDouble();
    waitOutQuiet(nowMs);
    // Channel 1 keeps being slow (150 against its 20 ms minimum); channel 2 is fast.
    for (int check = 1; check <= 13; ++check) {
        segmentRtt(1, 150);
        segmentRtt(2, 20);
        periodic();
        ASSERT_EQ(control.state(), DoubleControl::kStateDouble) << "check " << check;
    }
    EXPECT_EQ(listener->take(), Strings{}) << "nothing between comparisons";
    segmentRtt(1, 150);
    segmentRtt(2, 20);
    periodic();
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
    EXPECT_EQ(control.currentSendChannel(), 2);
    Strings events = listener->take();
    // Neither channel has had a keep-alive yet: each is asked for one at the comparison.
    EXPECT_EQ(std::count(events.begin(), events.end(), "beat 1 14"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "beat 2 14"), 1);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(Strings(events.end() - 2, events.end()), (Strings{"retran 0 17", "change 1 2 17"}));
    EXPECT_EQ(control.checkSendState(2, 10, 0), kRcSendOnCurrentChannel);

    // 200 ms of quiet: slow round trips on the new channel count for nothing...
    segmentRtt(2, 150);
    segmentRtt(2, 150);
    segmentRtt(2, 150);
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
    // ...after it, two more slow ones enter the double state again.
    nowMs += DoubleControl::kQuietAfterSingleMs;
    segmentRtt(2, 150);
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
    segmentRtt(2, 150);
    EXPECT_EQ(control.state(), DoubleControl::kStateDouble);
    EXPECT_EQ(listener->take(), Strings{"retran 0 6"});
}

TEST_F(DoubleControlTest, ComparisonOutcomes) {
    // Channel 1 is the first and current channel; 2 is the other. Figures
    // are given shortly before the 14th check after the quiet period.
    struct Case {
        const char* name;
        int type2;               // network type of channel 2
        std::vector<int> rtts1;  // segment round trips of channel 1 (first sets the minimum)
        std::vector<int> rtts2;
        int expectChannel;  // 0: stays double
        int expectReason;
    } cases[] = {
        {"faster fixed channel wins", 0, {20, 150}, {20, 20}, 2, 17},
        {"a mobile channel is never chosen", 4, {20, 150}, {20, 20}, 0, 0},
        {"much lower minimum wins outright", 0, {250, 320}, {20, 20}, 2, 18},
        {"both unfit stays double", 0, {20, 150}, {20, 150}, 0, 0},
        // Channel 1 is unfit (its rtt rose 55 over its minimum) yet faster
        // than 2 by 15 ms; 2 has as many samples, so 2 is taken with 20...
        {"faster but unfit current", 0, {20, 75}, {90, 90}, 2, 20},
        // ...unless 2 has at least 5 samples fewer.
        {"candidate with too few samples", 0, {20, 75, 75, 75, 75, 75, 75, 75}, {90, 90}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = std::make_shared<RecordingListener>();
        int64_t now = 5000000;
        DoubleControl dc([&now] { return now; });
        dc.setListener(rec);
        dc.addChannel(1, 0);
        dc.addChannel(2, c.type2);
        auto rtt = [&](int ch, int v) {
            dc.updateInfo(ch, kRcKeySegmentRtt, v);
            dc.checkState(ch, kRcCheckSegmentRtt);
        };
        // Enter the double state by old unacknowledged data (no segment sample yet).
        dc.updateInfo(0, kRcKeyOldestUnackedTime, now - 500);
        dc.checkState(0, kRcCheckPeriodic);
        ASSERT_EQ(dc.state(), DoubleControl::kStateDouble);
        dc.updateInfo(0, kRcKeyOldestUnackedTime, 0);
        now += DoubleControl::kQuietAfterDoubleMs;
        for (int i = 0; i < 13; ++i) {
            now += 15;
            dc.checkState(0, kRcCheckPeriodic);
        }
        ASSERT_EQ(dc.state(), DoubleControl::kStateDouble);
        for (int v : c.rtts1) rtt(1, v);
        for (int v : c.rtts2) rtt(2, v);
        rec->take();
        now += 15;
        dc.checkState(0, kRcCheckPeriodic);
        Strings events = rec->take();
        if (c.expectChannel == 0) {
            EXPECT_EQ(dc.state(), DoubleControl::kStateDouble);
            EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                    [](const std::string& e) { return e.rfind("beat", 0) != 0; }),
                      0);
        } else {
            EXPECT_EQ(dc.state(), DoubleControl::kStateSingle);
            EXPECT_EQ(dc.currentSendChannel(), c.expectChannel);
            std::string r = std::to_string(c.expectReason);
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(Strings(events.end() - 2, events.end()),
                      (Strings{"retran 0 " + r, "change 1 " + std::to_string(c.expectChannel) + " " + r}));
        }
    }
}

TEST_F(DoubleControlTest, HeartBeatRequests) {
    control.updateInfo(0, kRcKeyKeepAliveCheck, 1);
    enterDouble();
    waitOutQuiet(nowMs);
    // Runs the checks up to the next comparison; `before` feeds figures just
    // ahead of it.
    auto compare = [&](std::function<void()> before = nullptr) {
        for (int i = 1; i < DoubleControl::kCompareEveryChecks; ++i) periodic();
        if (before) before();
        periodic();
        Strings events = listener->take();
        Strings beats;
        for (auto& e : events)
            if (e.rfind("beat", 0) == 0) beats.push_back(e);
        std::sort(beats.begin(), beats.end());
        return beats;
    };
    // No keep-alive sample yet: one request per channel, not repeated while unanswered.
    EXPECT_EQ(compare(), (Strings{"beat 1 14", "beat 2 14"}));
    EXPECT_EQ(compare(), Strings{});

    // Answers arrive; then both stay silent for 630 ms or more: asked with 15.
    // Channel 1's round trip is high so nothing is chosen meanwhile.
    keepAliveRtt(1, 300);
    keepAliveRtt(2, 300);
    control.updateInfo(0, kRcKeyLastDeliveryChannel, 3);
    nowMs += 700;
    EXPECT_EQ(compare(), (Strings{"beat 1 15", "beat 2 15"}));
    EXPECT_EQ(compare(), Strings{}) << "already asked";
    EXPECT_EQ(control.state(), DoubleControl::kStateDouble);

    // Beyond 3000 ms of silence the request goes out again each comparison.
    nowMs += 3000;
    EXPECT_EQ(compare(), (Strings{"beat 1 19", "beat 2 19"}));
    EXPECT_EQ(compare(), (Strings{"beat 1 19", "beat 2 19"}));

    // Key 22 with any value but 1 turns the keep-alive checks off: silence no
    // longer blocks the comparison.
    control.updateInfo(0, kRcKeyKeepAliveCheck, 2);
    compare([&] {
        segmentRtt(1, 20);
        segmentRtt(2, 20);
    });
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
}

TEST_F(DoubleControlTest, MobileTrafficLimitPinsTheSingleState) {
    control.addChannel(1, 0);
    control.addChannel(2, 4);  // mobile
    // Enter the double state.
    segmentRtt(1, 20);
    segmentRtt(1, 150);
    segmentRtt(1, 150);
    ASSERT_EQ(control.state(), DoubleControl::kStateDouble);
    listener->take();
    nowMs += DoubleControl::kQuietAfterDoubleMs;

    control.updateInfo(2, kRcKeyBytesSent, DoubleControl::kMobileTrafficLimitBytes);
    periodic();
    EXPECT_EQ(control.state(), DoubleControl::kStateDouble) << "exactly 100 MiB is within the limit";
    control.updateInfo(2, kRcKeyBytesSent, DoubleControl::kMobileTrafficLimitBytes + 1);
    periodic();
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
    EXPECT_EQ(control.currentSendChannel(), 1);
    EXPECT_EQ(countLines("[2] trigger mobile traffic limit, cur_send_traffic:104857601\n"), 1);
    EXPECT_EQ(countLines("reason.7\n"), 1);
    listener->take();

    // From now on neither slow round trips nor old data leave channel 1.
    nowMs += 10000;
    for (int i = 0; i < 5; ++i) segmentRtt(1, 500);
    control.updateInfo(0, kRcKeyOldestUnackedTime, nowMs - 5000);
    for (int i = 0; i < 30; ++i) periodic();
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
    EXPECT_EQ(listener->take(), Strings{});
    EXPECT_EQ(control.checkSendState(1, 10, 0), kRcSendOnCurrentChannel);
}

TEST_F(DoubleControlTest, MobileLimitOnTheCurrentChannelAtADeliveryCheck) {
    // The first channel itself is mobile: the limit keeps data on it.
    control.addChannel(1, 2);
    control.addChannel(2, 0);
    control.updateInfo(1, kRcKeyBytesSent, DoubleControl::kMobileTrafficLimitBytes + 1);
    control.checkState(1, kRcCheckReadDone);
    EXPECT_EQ(countLines("[1] trigger mobile traffic limit"), 1);
    segmentRtt(1, 20);
    for (int i = 0; i < 4; ++i) segmentRtt(1, 400);
    EXPECT_EQ(control.state(), DoubleControl::kStateSingle);
}

TEST_F(DoubleControlTest, CurrentChannelRemovedFallsBackToTheFirst) {
    enterDouble();
    waitOutQuiet(nowMs);
    for (int i = 0; i < DoubleControl::kCompareEveryChecks; ++i) {
        segmentRtt(1, 150);
        segmentRtt(2, 20);
        periodic();
    }
    ASSERT_EQ(control.currentSendChannel(), 2);
    listener->take();
    control.removeChannel(2);
    control.checkState(2, kRcCheckChannelRemoved);
    EXPECT_EQ(control.currentSendChannel(), 1);
    EXPECT_EQ(listener->take(), (Strings{"retran 0 12", "change 2 1 12"}));
}

TEST_F(DoubleControlTest, KeysAndListener) {
    control.addChannel(1, 0);
    control.addChannel(1, 3);  // an id already present keeps its record
    EXPECT_EQ(control.updateInfo(1, 15, 5), -1);
    EXPECT_EQ(countLines("Not support keyType:15\n"), 1);
    EXPECT_EQ(control.updateInfo(9, 15, 5), 0) << "unknown channel: dropped";
    EXPECT_EQ(countLines("Not support keyType:"), 1);
    for (int key : {1, 12, 23}) control.updateInfo(1, key, 0);
    EXPECT_EQ(countLines("Not support keyType:"), 4);

    // Without a listener nothing is checked.
    DoubleControl orphan([this] { return nowMs; });
    {
        auto gone = std::make_shared<RecordingListener>();
        orphan.setListener(gone);
    }
    orphan.addChannel(1, 0);
    orphan.addChannel(2, 0);
    for (int rtt : {20, 150, 150, 150}) {
        orphan.updateInfo(1, kRcKeySegmentRtt, rtt);
        EXPECT_EQ(orphan.checkState(1, kRcCheckSegmentRtt), 0);
    }
    EXPECT_EQ(orphan.state(), DoubleControl::kStateSingle);
}

}  // namespace
}  // namespace brisel
