/*
 * Runs the analytics client against a fake collector on the loopback interface and judges it from
 * outside: by the requests the collector decoded, the connections it counted and the diagnostic
 * lines the client printed. The fixture starts a collector, points the client at it and captures
 * the printing before each of its tests; tests that need resets, silence or refused connections
 * configure the client again for their own peer. Settings, client state and captured lines belong
 * to the whole process, so the tests rely on running one after another. The last test needs no
 * network and checks the response buffer's growth alone.
 */
#include "outside/lumeta/lumeta_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/collector/fake_collector.h"
#include "tests/support/loopback_ports.h"

namespace {

using collector_peer::Behaviour;
using collector_peer::CollectedRequest;
using collector_peer::FakeCollector;

// As long as a real wrapped key. The content is arbitrary, because the tests only compare it with
// the header received and search for it in the printed lines.
const std::string kWrappedKey(172, 'Q');

// Every diagnostic line printed, with its level.
std::mutex g_linesMutex;
// Guarded by g_linesMutex, because the client's worker prints as well as the test thread.
std::vector<std::pair<int, std::string>> g_lines;

// The print sink. It copies the text, so the pointer need not outlive the call.
void captureLine(int level, const char* text) {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.emplace_back(level, text);
}

// Returns a copy, so a test can walk the lines without holding the lock while the worker may still
// print.
std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    return g_lines;
}

void clearLines() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
}

// Compares whole lines whatever their level, so an expected text must include the "[lumeta]"
// prefix and any host and port.
size_t countLines(const std::string& text) {
    auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.second == text; }));
}

// A constant time makes the stamp of each event record predictable.
int64_t fixedClock() { return 1234567890123; }

// Both hosts are the loopback address, so every command reaches the same peer unless a test
// changes one of them. The application and package keys keep their defaults.
LumetaSettings settingsFor(int eventPort, int receiveTimeoutMs = 10000) {
    LumetaSettings s;
    s.eventHost = "127.0.0.1";
    s.strategyHost = "127.0.0.1";
    s.port = std::to_string(eventPort);
    s.wrappedPackageKey = kWrappedKey;
    s.receiveTimeoutMs = receiveTimeoutMs;
    return s;
}

// Finds the first request whose single record has this name, or null. The result points into the
// given vector, so callers keep that vector in a local for as long as they use it.
const CollectedRequest* findEvent(const std::vector<CollectedRequest>& requests, const std::string& name) {
    for (const CollectedRequest& r : requests)
        if (r.records.size() == 1 && r.records[0].eventName == name) return &r;
    return nullptr;
}

class LumetaClientTest : public ::testing::Test {
protected:
    // The order matters: lumeta_init may send the launch event before it returns, so the collector
    // must already listen, and the settings, fields, clock and print sink must be in place. A
    // failed ASSERT leaves SetUp at once, and the test body is then skipped.
    void SetUp() override {
        ASSERT_TRUE(m_collector.start());
        lumeta_configure(settingsFor(m_collector.port()));
        LumetaClientFields fields;
        fields.userId = "user one&co";
        fields.deviceId = "dev-1";
        fields.manufacturer = "Acme";
        fields.model = "Model X";
        fields.osText = "Debian 12 64bit";
        fields.version = "5.6.7";
        fields.productName = "Morva";
        fields.productWord = "morva";
        lumeta_set_client_fields(fields);
        lumeta_set_clock(&fixedClock);
        lumeta_set_print_sink(&captureLine);
        lumeta_set_print_level(6);
        lumeta_set_print_enabled(true);
        lumeta_init("channel-7");  // the first test of the process also sends the launch event here
        ASSERT_FALSE(lumeta_is_stopped());
        // Drops whatever the start printed, so that line counts begin at zero whether or not this
        // test was the one that sent the launch event.
        clearLines();
    }

    // Stopping the client comes first: it runs the reports still queued, which need the sink, the
    // clock and the collector. A test may already have stopped the client itself, so this can be a
    // second stop.
    void TearDown() override {
        lumeta_stop();
        lumeta_set_print_enabled(false);
        lumeta_set_print_sink(nullptr);
        lumeta_set_clock(nullptr);
        m_collector.stop();
    }

    FakeCollector m_collector;
};

TEST_F(LumetaClientTest, SentEventDecodesToTheFieldsGiven) {
    auto request = lumeta_build_event("EVENT_ERROR_CODE", "module=4&code=60003&message=a b");
    ASSERT_TRUE(request);
    auto answer = lumeta_send(request.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->command, 2);
    EXPECT_EQ(answer->result, 0);

    const auto requests = m_collector.requests();
    EXPECT_TRUE(m_collector.malformed().empty());
    // Searched by name instead of taken by position, because in the first test of the process the
    // launch event arrives before it.
    const CollectedRequest* got = findEvent(requests, "EVENT_ERROR_CODE");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->headers, (lumeta::TextMap{{"qem_version", "3.0"},
                                             {"TYPE_COMPRESS", "2"},
                                             {"encr_type", "rsapost"},
                                             {"lum_key", kWrappedKey}}));
    EXPECT_EQ(got->package.kind, 2);
    EXPECT_EQ(got->package.appKey, "7RZL0VEN6PNC2NVZ");
    EXPECT_EQ(got->package.appVersion, "5.6.7");
    EXPECT_EQ(got->package.sdkName, "lumetac");
    EXPECT_EQ(got->package.sdkVersion, "0.1.1.1");
    EXPECT_EQ(got->package.command, 2);
    EXPECT_EQ(got->package.field7, 3);
    EXPECT_EQ(got->package.field8, 2);
    EXPECT_EQ(got->package.model, "Model X");
    EXPECT_EQ(got->package.osText, "Debian 12 64bit");
    const lumeta::EventRecord& record = got->records[0];
    // The client's own values are URL-encoded, so "user one&co" becomes "user+one%26co", while the
    // caller's text is joined on with "&" exactly as given and keeps its space in "a b". A23 is
    // the channel given to lumeta_init, and the product name does not appear.
    EXPECT_EQ(record.params,
              "A1=user+one%26co&A3=dev-1&A9=Acme&A10=Model+X&A23=channel-7&A67=morva"
              "&module=4&code=60003&message=a b");
    EXPECT_EQ(record.createdMs, 1234567890123);
    EXPECT_TRUE(record.field3);
    EXPECT_EQ(record.field4, -1);
    EXPECT_EQ(record.field5, -1);
    EXPECT_EQ(countLines("[lumeta]Receiving data ..."), 1u);
}

TEST_F(LumetaClientTest, AsynchronousReportSendsOnTheWorker) {
    EXPECT_EQ(lumeta_report_async(nullptr, nullptr), -1);
    EXPECT_EQ(lumeta_report_async("", nullptr), -1);
    EXPECT_EQ(lumeta_report_async("EVENT_ASYNC", "k=v"), 0);
    // Also the point of synchronisation: once it returns, the worker has finished the report, and
    // the collector's requests can be read without a wait.
    lumeta_stop();  // runs the task queued before it
    EXPECT_EQ(lumeta_report_async("EVENT_ASYNC", nullptr), -5);

    const auto requests = m_collector.requests();
    const CollectedRequest* got = findEvent(requests, "EVENT_ASYNC");
    ASSERT_TRUE(got);
    const std::string& params = got->records[0].params;
    // Takes the last four characters, the length of "&k=v". The client fields before them keep the
    // text longer than that, so the subtraction cannot wrap.
    EXPECT_EQ(params.substr(params.size() - 4), "&k=v");
    // Counts every match, since findEvent stops at the first and would hide a second sending.
    size_t sent = 0;
    for (const CollectedRequest& r : requests)
        sent += r.records.size() == 1 && r.records[0].eventName == "EVENT_ASYNC" ? 1 : 0;
    EXPECT_EQ(sent, 1u) << "the stopped client queued nothing";
    EXPECT_EQ(countLines("[lumeta]asyn report event: EVENT_ASYNC"), 1u);
    EXPECT_EQ(countLines("[lumeta]EVENT_ASYNC event report success! CMD:2 result:0"), 1u);
}

// Each case gives the collector's behaviour per connection and the number of connections expected.
// A script of one entry holds for all tries of its case. Only the silent case shortens the
// time-out, to three waits of 300 ms, about 0.9 s; the others end without waiting for it.
TEST_F(LumetaClientTest, ExchangeIsTriedAtMostThreeTimes) {
    struct Case {
        const char* name;
        std::vector<Behaviour> script;
        int receiveTimeoutMs;
        int connections;
        bool answered;
    };
    const Case cases[] = {
        {"answered at once", {Behaviour::kAnswer}, 10000, 1, true},
        // A close is a whole (here empty) answer: nothing to try again.
        {"closed without an answer", {Behaviour::kCloseSilently}, 10000, 1, false},
        {"reset every time", {Behaviour::kReset}, 10000, 3, false},
        {"never answers", {Behaviour::kHoldOpen}, 300, 3, false},
        {"reset, then answered", {Behaviour::kReset, Behaviour::kAnswer}, 10000, 2, true},
        {"reset twice, then answered",
         {Behaviour::kReset, Behaviour::kReset, Behaviour::kAnswer},
         10000,
         3,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new collector for each case starts the counts at zero. The running client needs no
        // restart, since new settings apply from the next call that uses them.
        FakeCollector collector;
        collector.script = c.script;
        ASSERT_TRUE(collector.start());
        lumeta_configure(settingsFor(collector.port(), c.receiveTimeoutMs));
        auto request = lumeta_build_event("EVENT_COMMON", nullptr);
        ASSERT_TRUE(request);
        auto answer = lumeta_send(request.get());
        EXPECT_EQ(answer != nullptr, c.answered);
        // The client's return does not show how far the collector has got with its own side, so
        // the counts are read only after this wait.
        EXPECT_TRUE(collector.waitIdle(30000));
        EXPECT_EQ(collector.connectionCount(), c.connections);
        EXPECT_EQ(collector.requests().size(),
                  static_cast<size_t>(c.connections));  // the whole frame each time
    }
}

TEST_F(LumetaClientTest, UnreachableHostCostsThreeConnectionAttempts) {
    test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.bound());
    lumeta_configure(settingsFor(refusing.port()));
    clearLines();
    auto request = lumeta_build_event("EVENT_SYSINFO", nullptr);
    ASSERT_TRUE(request);
    EXPECT_FALSE(lumeta_send(request.get()));
    const std::string refused =
        "[lumeta]Could not make connection to '127.0.0.1' on port '" + std::to_string(refusing.port()) + "'";
    // One line for each try. No try gets as far as receiving, hence the zero below.
    EXPECT_EQ(countLines(refused), 3u);
    EXPECT_EQ(countLines("[lumeta]Receiving data ..."), 0u);
}

// A connect whose handshake is never answered fails after the receive
// time-out, as a silent answer does, instead of the system's minutes of
// handshake retries.
TEST_F(LumetaClientTest, HandshakeThatIsNeverAnsweredFailsAfterTheReceiveTimeOut) {
    test_support::UnansweringListener silent;
    ASSERT_TRUE(silent.bound());
    lumeta_configure(settingsFor(silent.port(), 300));
    clearLines();
    auto request = lumeta_build_event("EVENT_SYSINFO", nullptr);
    ASSERT_TRUE(request);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(lumeta_send(request.get()));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    // Three tries of 300 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(ms, 15000);
    const std::string failed =
        "[lumeta]Could not make connection to '127.0.0.1' on port '" + std::to_string(silent.port()) + "'";
    // Three lines show that each try ended on its own time-out and that the next one still
    // followed.
    EXPECT_EQ(countLines(failed), 3u);
}

// Quitting with a collector that takes connections and never answers: the
// stop runs every queued report but gives them 3 s together, not three
// 10 s tries each (90 s for three reports).
TEST_F(LumetaClientTest, StopWaitsForTheQueuedReportsThreeSecondsAtMost) {
    FakeCollector silent;
    silent.script = {Behaviour::kHoldOpen};
    ASSERT_TRUE(silent.start());
    // Keeps the default time-out of 10 s, so even the first try would outlast the 3 s that the
    // stop allows.
    lumeta_configure(settingsFor(silent.port()));
    clearLines();
    for (const char* name : {"EVENT_QUEUED_1", "EVENT_QUEUED_2", "EVENT_QUEUED_3"})
        ASSERT_EQ(lumeta_report_async(name, nullptr), 0);
    // Waits up to 30 s (3000 times 10 ms) until the first report is connected, so that the stop
    // interrupts an exchange in progress rather than a queue nobody has started on.
    for (int i = 0; i < 3000 && silent.connectionCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(silent.connectionCount(), 0);

    const auto begin = std::chrono::steady_clock::now();
    lumeta_stop();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    // Well above 3 s for a loaded machine, yet below the 30 s that the three tries of a single
    // report would take.
    EXPECT_LT(ms, 15000);
    // The one connection belongs to the first report; the other two fail without connecting.
    EXPECT_EQ(silent.connectionCount(), 1) << "past the deadline no report tries again";
    // Each report still prints its failure, which shows that the stop runs the queued tasks and
    // does not drop them.
    for (const char* name : {"EVENT_QUEUED_1", "EVENT_QUEUED_2", "EVENT_QUEUED_3"})
        EXPECT_EQ(countLines(std::string("[lumeta]") + name + " event report failure!"), 1u) << name;

    // A client started again sends as before.
    lumeta_configure(settingsFor(m_collector.port()));
    lumeta_init("channel-7");
    auto request = lumeta_build_event("EVENT_AFTER", nullptr);
    ASSERT_TRUE(request);
    EXPECT_TRUE(lumeta_send(request.get()));
}

TEST_F(LumetaClientTest, RetryStartsFromAnEmptyResponseBuffer) {
    // The first try gets half an answer and then nothing until its time-out;
    // the second gets the whole answer, which must be decoded alone.
    FakeCollector collector;
    collector.script = {Behaviour::kPartialThenHold, Behaviour::kAnswer};
    collector.answer.result = 7;
    ASSERT_TRUE(collector.start());
    // Only the first try waits out this 1 s. Were its bytes kept, the second answer would be
    // appended to half of the first.
    lumeta_configure(settingsFor(collector.port(), 1000));
    auto request = lumeta_build_event("EVENT_RECONNECT", nullptr);
    ASSERT_TRUE(request);
    auto answer = lumeta_send(request.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, 7);
    EXPECT_EQ(collector.connectionCount(), 2);
}

TEST_F(LumetaClientTest, AnswerInSeveralPiecesIsReassembled) {
    FakeCollector collector;
    collector.answer.extraTextSize = 5000;  // the answer spans at least three receive pieces
    collector.answer.zlibWrapper = true;
    ASSERT_TRUE(collector.start());
    lumeta_configure(settingsFor(collector.port()));
    clearLines();
    auto request = lumeta_build_event("EVENT_COMMON", nullptr);
    ASSERT_TRUE(request);
    auto answer = lumeta_send(request.get());
    ASSERT_TRUE(answer);
    // Holds however TCP splits the answer: a piece is at most 2048 bytes, so the first growth
    // doubles the starting capacity of 2048, and 4096 is passed only once.
    EXPECT_EQ(countLines("[lumeta]Growing buffer from 2048 to 4096 bytes"), 1u);
}

TEST_F(LumetaClientTest, StrategyCommandGoesToTheStrategyHost) {
    // The collector listens on 127.0.0.1 only; the other host, 127.0.0.2,
    // refuses every connection.
    const struct {
        int32_t command;
        const char* eventHost;
        const char* strategyHost;
    } cases[] = {{100, "127.0.0.2", "127.0.0.1"}, {2, "127.0.0.1", "127.0.0.2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        LumetaSettings s = settingsFor(m_collector.port());
        s.eventHost = c.eventHost;
        s.strategyHost = c.strategyHost;
        lumeta_configure(s);
        auto request = lumeta_build_event("EVENT_COMMON", nullptr);
        ASSERT_TRUE(request);
        // The host is chosen from the command at sending time, so changing it on a built request
        // is enough. The wrong host would refuse all three tries, so getting an answer at all
        // proves the choice.
        request->command = c.command;
        auto answer = lumeta_send(request.get());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->command, c.command);
    }
}

TEST_F(LumetaClientTest, RequestTooLongForItsFrameIsNotSent) {
    std::mt19937 rng(11);
    // Must stay too long even when compressed, because the 2-byte length ends at 65535. Random
    // picks from 90 characters carry about 6.5 bits each, so 100000 of them need some 81000 bytes.
    // The fixed seed gives the same text on every run.
    std::string noise(100000, '\0');
    for (char& c : noise) c = static_cast<char>('!' + rng() % 90);
    // Compared with a count taken beforehand, since the launch event may already have made a
    // connection.
    const int before = m_collector.connectionCount();
    auto request = lumeta_build_event("EVENT_COMMON", noise.c_str());
    ASSERT_TRUE(request);
    EXPECT_FALSE(lumeta_send(request.get()));
    EXPECT_EQ(countLines("[lumeta]Building the request frame failed"), 1u);
    EXPECT_EQ(m_collector.connectionCount(), before);
}

TEST_F(LumetaClientTest, InitKeepsARunningClientAndRestartsAStoppedOne) {
    // Sends an event and cuts the channel out of the parameters the collector received: from just
    // after "&A23=" (5 characters) to the next "&", so "&A23=&A67=morva" yields an empty text.
    // Failures come back as marker texts, because a gtest ASSERT cannot be used in a function that
    // returns a value.
    auto channelSent = [this](const char* event) -> std::string {
        auto request = lumeta_build_event(event, nullptr);
        if (!request || !lumeta_send(request.get())) return "<not sent>";
        const auto requests = m_collector.requests();
        const CollectedRequest* got = findEvent(requests, event);
        if (!got) return "<not collected>";
        const std::string& p = got->records[0].params;
        const size_t from = p.find("&A23=") + 5;
        return p.substr(from, p.find('&', from) - from);
    };
    const size_t before = m_collector.requests().size();
    lumeta_init("other");  // running: nothing changes, nothing is sent
    EXPECT_EQ(m_collector.requests().size(), before);
    EXPECT_EQ(channelSent("e1"), "channel-7");

    struct Case {
        const char* channel;
        const char* sent;
    };
    const Case cases[] = {{nullptr, "unknown"}, {"", ""}, {"beta", "beta"}};
    // Numbers the events e2, e3 and e4. The collector keeps earlier requests and findEvent returns
    // the first match, so a repeated name would read an old channel.
    int n = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // Needed before each start, because lumeta_init ignores the new channel while the client
        // runs.
        lumeta_stop();
        EXPECT_TRUE(lumeta_is_stopped());
        lumeta_init(c.channel);
        EXPECT_FALSE(lumeta_is_stopped());
        EXPECT_EQ(channelSent(("e" + std::to_string(n++)).c_str()), c.sent);
    }
}

TEST_F(LumetaClientTest, ApplicationKeyIsCutTo16Characters) {
    LumetaSettings s = settingsFor(m_collector.port());
    s.applicationKey = "ABCDEFGHIJKLMNOPQRST";
    lumeta_configure(s);
    lumeta_stop();
    lumeta_init("c");
    auto request = lumeta_build_event("EVENT_COMMON", nullptr);
    ASSERT_TRUE(request);
    // The 20 letters A to T are cut to the first 16, A to P.
    EXPECT_EQ(request->appKey, "ABCDEFGHIJKLMNOP");
}

TEST_F(LumetaClientTest, DiagnosticsNeverCarryAKey) {
    auto request = lumeta_build_event("EVENT_COMMON", nullptr);
    ASSERT_TRUE(request);
    ASSERT_TRUE(lumeta_send(request.get()));
    // Repeats the sending against a refusing port, so the lines of a failed exchange are searched
    // as well as those of a successful one.
    test_support::RefusingPort refusing;
    lumeta_configure(settingsFor(refusing.port()));
    EXPECT_FALSE(lumeta_send(request.get()));
    const LumetaSettings s = lumeta_settings();
    // Without any lines the loop below would pass without checking anything.
    ASSERT_FALSE(lines().empty());
    for (const auto& [level, text] : lines()) {
        EXPECT_EQ(text.find(s.packageKey), std::string::npos) << text;
        EXPECT_EQ(text.find(s.applicationKey), std::string::npos) << text;
        // Searches for the first 16 characters only, so a shortened print of the key is found too.
        EXPECT_EQ(text.find(kWrappedKey.substr(0, 16)), std::string::npos) << text;
    }
}

TEST_F(LumetaClientTest, DiagnosticsFollowTheSwitchAndTheLevel) {
    clearLines();
    // A line passes when its level is at most the one set: with 5, the level 6 line is dropped and
    // levels 5 and 3 are printed.
    lumeta_set_print_level(5);
    lumeta_print(6, "detail %d", 1);
    lumeta_print(5, "lifecycle %d", 2);
    lumeta_print(3, "failure %s", "x");
    lumeta_set_print_enabled(false);
    lumeta_print(3, "silent");
    lumeta_print(3, "%s", std::string(3000, 'y').c_str());
    lumeta_set_print_enabled(true);
    lumeta_print(3, "%s", std::string(3000, 'z').c_str());
    const auto got = lines();
    // Of the six calls, one is dropped by its level and two by the switch.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(5, std::string("lifecycle 2")));
    EXPECT_EQ(got[1], std::make_pair(3, std::string("failure x")));
    // The 3000 characters are cut to 1023, which leaves one byte for the terminating zero.
    EXPECT_EQ(got[2].second, std::string(1023, 'z'));  // formatted into 1024 bytes
}

// The buffer grows only when a piece does not fit in the space left. With 2048 bytes held, another
// 2048 gives 2 x 2048 = 4096; with 100 held, a piece of 5000 gives 2 x 5000 = 10000. In the last
// case 1000 + 1048 fills 2048 exactly without growth, and one more byte doubles it.
TEST(LumetaResponseBufferTest, GrowsToTwiceTheLargerOfCapacityAndPiece) {
    struct Step {
        size_t piece;
        size_t capacity;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"2048, 2048 and 904 bytes", {{2048, 2048}, {2048, 4096}, {904, 8192}}},
        {"one piece larger than the capacity", {{100, 2048}, {5000, 10000}}},
        {"exactly full, then one byte", {{1000, 2048}, {1048, 2048}, {1, 4096}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lumeta::ResponseBuffer buffer;
        EXPECT_EQ(buffer.capacity(), 2048u);
        std::vector<uint8_t> all;
        uint8_t next = 0;
        for (const Step& s : c.steps) {
            std::vector<uint8_t> piece(s.piece);
            // The byte values run on from one piece to the next, wrapping after 255, so the
            // comparison below can notice bytes lost or misplaced when the buffer grows.
            for (uint8_t& b : piece) b = next++;
            ASSERT_TRUE(buffer.append(piece.data(), piece.size()));
            all.insert(all.end(), piece.begin(), piece.end());
            EXPECT_EQ(buffer.capacity(), s.capacity);
        }
        ASSERT_EQ(buffer.size(), all.size());
        EXPECT_TRUE(std::equal(all.begin(), all.end(), buffer.data()));
        buffer.clear();
        EXPECT_EQ(buffer.size(), 0u);
    }
}

}  // namespace
