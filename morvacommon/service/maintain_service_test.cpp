/*
 * Checks the maintenance poller at three levels: parseResult and statusUrl as plain functions on
 * tables of cases, the polling thread against a scripted loopback HTTP peer, and stop against a
 * server that never answers. Six carries the status values through the tests, and its -9 filler
 * shows which outputs a call left alone. SignalLog records signals on the poll thread while the
 * test thread waits for a count of them. Where a test must prove that nothing was signalled, it
 * waits for later requests at the peer, since a later request shows that the earlier reply has
 * been handled.
 */
#include "morvacommon/service/maintain_service.h"

#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/http/maintain_status.h"
#include "tests/support/hostile_http_server_test_support.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The six status values in the order of the service's own record, as a plain aggregate so that
// expectations can be written as {3, 1000, 2000, 1, 0, 0}.
struct Six {
    int globalStatus;
    int64_t globalOffline;
    int64_t globalOnline;
    int gameStatus;
    int64_t gameOffline;
    int64_t gameOnline;
    bool operator==(const Six& o) const {
        return globalStatus == o.globalStatus && globalOffline == o.globalOffline &&
               globalOnline == o.globalOnline && gameStatus == o.gameStatus && gameOffline == o.gameOffline &&
               gameOnline == o.gameOnline;
    }
};

// Lets a failed EXPECT_EQ print the values instead of raw bytes; it has to sit in the same
// namespace as Six to be found.
std::ostream& operator<<(std::ostream& os, const Six& s) {
    return os << "{" << s.globalStatus << ", " << s.globalOffline << ", " << s.globalOnline << ", "
              << s.gameStatus << ", " << s.gameOffline << ", " << s.gameOnline << "}";
}

// Values no parse step writes, to see which outputs a failure left alone.
constexpr Six kUntouched = {-9, -9, -9, -9, -9, -9};

struct ParseCase {
    const char* name;
    const char* reply;
    bool ok;
    // Because outputs are written step by step, this also fixes where a refused reply stopped: {3,
    // 0, -9, -9, -9, -9} means that the global status was stored, the offline time was zeroed and
    // then failed, and the online time was never reached.
    Six expected;         // outputs after the call (kUntouched fields where not reached)
    int errorCode;        // -1: left as it was
    const char* message;  // prefix of the message; null: left as it was
};

// Takes parseResult through its branches, the refused replies included. In "game maintenance
// ignores offline time" the reply has an offline time of 5, but status 2 reads only the online
// time, so the expected game part is {2, 0, 6}. In "game status beyond 32 bits" the text
// -2147483649 is one below the smallest 32-bit value, so the game status stays at its default 1.
TEST(MaintainServiceParse, Replies) {
    const ParseCase cases[] = {
        {"global window",
         R"({"code":0,"global_status":3,"global_offline_time":1000,"global_online_time":"2000",
          "game_id":7,"game_status":1})",
         true,
         {3, 1000, 2000, 1, 0, 0},
         -1,
         nullptr},
        {"strings with 64-bit time",
         R"({"code":"0","global_status":"2","global_online_time":"9000000000123"})",
         true,
         {2, 0, 9000000000123LL, 1, 0, 0},
         -1,
         nullptr},
        {"maintenance without online time",
         R"({"code":0,"global_status":2})",
         true,
         {2, 0, 0, 1, 0, 0},
         -1,
         nullptr},
        {"window without offline time",
         R"({"code":0,"global_status":3})",
         false,
         {3, 0, -9, -9, -9, -9},
         -1,
         nullptr},
        {"game id without game status",
         R"({"code":0,"global_status":1,"game_id":"x"})",
         false,
         {1, 0, 0, 1, 0, 0},
         -1,
         nullptr},
        {"game id of another type",
         R"({"code":0,"global_status":1,"game_id":true})",
         true,
         {1, 0, 0, 1, 0, 0},
         -1,
         nullptr},
        {"game window without times",
         R"({"code":0,"global_status":1,"game_id":7,"game_status":3})",
         true,
         {1, 0, 0, 3, 0, 0},
         -1,
         nullptr},
        {"game window",
         R"({"code":0,"global_status":1,"game_id":"7","game_status":"3",
          "game_offline_time":"-5","game_online_time":6})",
         true,
         {1, 0, 0, 3, -5, 6},
         -1,
         nullptr},
        {"game maintenance ignores offline time",
         R"({"code":0,"global_status":1,"game_id":7,"game_status":2,
          "game_offline_time":5,"game_online_time":6})",
         true,
         {1, 0, 0, 2, 0, 6},
         -1,
         nullptr},
        {"server code", R"({"code":5})", false, kUntouched, 5, "server return code is not 0"},
        {"not json", "{", false, kUntouched, 0, "json error, source "},
        {"empty", "", false, kUntouched, -1, nullptr},
        {"no code", R"({"global_status":1})", false, kUntouched, 0, nullptr},
        {"code of another type", R"({"code":[0],"global_status":1})", false, kUntouched, 0,
         "json has no code"},
        {"code not a number", R"({"code":"ok","global_status":1})", false, kUntouched, 0, "json code is not"},
        {"no global status", R"({"code":0})", false, kUntouched, -1, nullptr},
        {"global status real", R"({"code":0,"global_status":1.0})", false, kUntouched, -1, nullptr},
        {"global status not a number", R"({"code":0,"global_status":"normal"})", false, kUntouched, -1,
         nullptr},
        {"global status with trailing text", R"({"code":0,"global_status":"2x"})", false, kUntouched, -1,
         nullptr},
        {"global status 0 (service shut down)",
         R"({"code":0,"global_status":0,"global_online_time":5})",
         true,
         {0, 0, 0, 1, 0, 0},
         -1,
         nullptr},
        {"global status 4 is kept, its times are not read",
         R"({"code":0,"global_status":4,"global_offline_time":5,"global_online_time":6})",
         true,
         {4, 0, 0, 1, 0, 0},
         -1,
         nullptr},
        {"negative global status as a string",
         R"({"code":0,"global_status":"-1"})",
         true,
         {-1, 0, 0, 1, 0, 0},
         -1,
         nullptr},
        {"global status beyond 32 bits", R"({"code":0,"global_status":4294967297})", false, kUntouched, -1,
         nullptr},
        {"offline time not a number",
         R"({"code":0,"global_status":3,"global_offline_time":"soon"})",
         false,
         {3, 0, -9, -9, -9, -9},
         -1,
         nullptr},
        {"offline time of another type",
         R"({"code":0,"global_status":3,"global_offline_time":null})",
         false,
         {3, 0, -9, -9, -9, -9},
         -1,
         nullptr},
        {"online time not a number",
         R"({"code":0,"global_status":2,"global_online_time":""})",
         false,
         {2, 0, 0, -9, -9, -9},
         -1,
         nullptr},
        {"game status not a number",
         R"({"code":0,"global_status":1,"game_id":1,"game_status":"none"})",
         false,
         {1, 0, 0, 1, 0, 0},
         -1,
         nullptr},
        {"game status 0 (game shut down)",
         R"({"code":0,"global_status":1,"game_id":1,"game_status":0,"game_online_time":6})",
         true,
         {1, 0, 0, 0, 0, 0},
         -1,
         nullptr},
        {"game status 7 is kept",
         R"({"code":0,"global_status":1,"game_id":1,"game_status":7})",
         true,
         {1, 0, 0, 7, 0, 0},
         -1,
         nullptr},
        {"game status beyond 32 bits",
         R"({"code":0,"global_status":1,"game_id":1,"game_status":"-2147483649"})",
         false,
         {1, 0, 0, 1, 0, 0},
         -1,
         nullptr},
        {"game offline time of another type",
         R"({"code":0,"global_status":1,"game_id":1,"game_status":3,"game_offline_time":true})",
         false,
         {1, 0, 0, 3, 0, 0},
         -1,
         nullptr},
        {"game online time not a number",
         R"({"code":0,"global_status":1,"game_id":1,"game_status":2,"game_online_time":"12:00"})",
         false,
         {1, 0, 0, 2, 0, 0},
         -1,
         nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that a value from the case before cannot pass for an output
        // of this one.
        Six out = kUntouched;
        // The start value -1 is used by no reply in the table, so finding it afterwards means that
        // parseResult did not set a code.
        int errorCode = -1;
        std::string message = "(as it was)";
        bool ok =
            MaintainService::parseResult(c.reply, out.globalStatus, out.globalOffline, out.globalOnline,
                                         out.gameStatus, out.gameOffline, out.gameOnline, errorCode, message);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(errorCode, c.errorCode);
        if (c.message != nullptr) {
            // rfind with position 0 can match only at the start, which makes this a prefix test;
            // the rest of a JSON error text comes from the parser and is not pinned down.
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        } else if (c.errorCode == -1) {
            // Runs only where the code is expected untouched too. The case "no code" sets the code
            // to 0 and lists no message, so its text is not compared.
            EXPECT_EQ(message, "(as it was)");
        }
    }
}

// Shows that an id cannot add a parameter of its own: "7&game_id=8" stays one value because '&'
// and '=' are encoded. The last case mixes three UTF-8 bytes with '/' and '%', and '%' itself
// becomes "%25".
TEST(MaintainServiceUrl, GameIdIsEncodedIntoTheQuery) {
    const struct {
        const char* gameId;
        const char* url;
    } cases[] = {
        {"", "http://h/configuration/api/v1/service/status"},
        {"1024", "http://h/configuration/api/v1/service/status?game_id=1024"},
        {"a-b.c_d~e", "http://h/configuration/api/v1/service/status?game_id=a-b.c_d~e"},
        {"7&game_id=8#x y", "http://h/configuration/api/v1/service/status?game_id=7%26game_id%3D8%23x%20y"},
        {"\xE6\xB8\xB8/%", "http://h/configuration/api/v1/service/status?game_id=%E6%B8%B8%2F%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaintainService::statusUrl("http://h", c.gameId), c.url);
}

// Collects toChangeStatus from the poll thread (direct connection).
class SignalLog {
public:
    // With askStatus the receiver calls back into the service from inside the signal, which is
    // what a directly connected receiver is allowed to do.
    void connect(MaintainService& service, bool askStatus = false) {
        QObject::connect(
            &service, &MaintainService::toChangeStatus, &service,
            [this, &service, askStatus](MAINTAINSERVICE_GLOBAL_STATUS gs, int64_t goff, int64_t gon,
                                        MAINTAINSERVICE_GAME_STATUS ms, int64_t moff, int64_t mon) {
                // Starts as filler, so a getStatus that fails inside the signal is visible in the
                // record.
                Six held = kUntouched;
                bool has = false;
                if (askStatus) {
                    // Would deadlock if the signal were emitted under the
                    // status lock.
                    std::string id;
                    has = service.getStatus(id, held.globalStatus, held.globalOffline, held.globalOnline,
                                            held.gameStatus, held.gameOffline, held.gameOnline);
                }
                // Taken only after getStatus has returned, so the log's lock is never held while
                // the service's lock is being acquired.
                std::lock_guard<std::mutex> lock(m_lock);
                // The two lists grow together under one lock, so entry n of both belongs to the
                // same signal.
                m_signals.push_back({gs, goff, gon, ms, moff, mon});
                m_heldAtSignal.push_back(has ? held : kUntouched);
                m_changed.notify_all();
            },
            Qt::DirectConnection);
    }
    // Waits for a total since the log was made, not for new signals: after two signals, waitFor(2)
    // returns at once. The 30 s limit only bounds a failing test.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_signals.size() >= count; });
    }
    std::vector<Six> received() {
        // Returns a copy made under the lock, because the poll thread may add to the list while
        // the test reads it.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_signals;
    }
    std::vector<Six> heldAtSignal() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_heldAtSignal;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Six> m_signals;
    std::vector<Six> m_heldAtSignal;
};

// A loopback web API and a configuration storage file of the test's own.
class MaintainServicePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The GET honours the proxy variables; loopback must go direct.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        // The storage is process-wide, so an empty file is loaded before each test; the ignore
        // switch set by one test would otherwise still be on in the next.
        useConfig("");
        ASSERT_TRUE(m_peer.start());
    }
    void TearDown() override { m_peer.stop(); }
    void useConfig(const std::string& ini) {
        std::string path = m_dir.path("configvault.ini");
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before load reads it.
        std::ofstream(path) << ini;
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
    }
    // The peer is asked for its address at each request and not here. The function holds the
    // fixture's pointer, so a service built with it must not outlive the test.
    MaintainService::BaseUrlSource base() {
        return [this] { return m_peer.baseUrl(); };
    }
    std::vector<http_peer::Request> statusRequests() {
        return m_peer.requests(http_peer::kServiceStatusPath);
    }

    morva::platform::testing::TempTree m_dir;
    http_peer::HttpPeer m_peer;
};

// Reads the held record into filler values, so a false getStatus returns kUntouched. `has` must
// not be null, while `gameId` may be left out.
Six held(MaintainService& service, bool* has, std::string* gameId = nullptr) {
    Six s = kUntouched;
    std::string id;
    *has = service.getStatus(id, s.globalStatus, s.globalOffline, s.globalOnline, s.gameStatus, s.gameOffline,
                             s.gameOnline);
    if (gameId != nullptr) *gameId = id;
    return s;
}

TEST_F(MaintainServicePeerTest, FirstPollComesAtOnceAndReceiverMayAskStatus) {
    // A planned window with a game id that needs encoding, so one reply covers the times, the
    // query and the stored id.
    http_peer::MaintainStatus window;
    window.globalStatus = 3;
    window.globalOfflineTime = 1700000000000LL;
    window.globalOnlineTime = 1700003600000LL;
    window.gameId = "a b&c";
    m_peer.setReply(http_peer::kServiceStatusPath, http_peer::maintainStatusReply(window));

    // The full period: a signal within the test can only come from the
    // first poll.
    MaintainService service(base());
    SignalLog log;
    // Connected before start, as the first poll may signal before start returns.
    log.connect(service, /*askStatus=*/true);
    bool has = true;
    held(service, &has);
    EXPECT_FALSE(has);

    EXPECT_TRUE(service.start("a b&c"));
    ASSERT_TRUE(log.waitFor(1));
    const Six expected = {3, 1700000000000LL, 1700003600000LL, 1, 0, 0};
    EXPECT_EQ(log.received().at(0), expected);
    // Equal to the signalled values because pollThread stores the record first and emits
    // afterwards.
    EXPECT_EQ(log.heldAtSignal().at(0), expected);

    std::vector<http_peer::Request> requests = statusRequests();
    // One request only: the next would come 60000 ms after the first.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // Both forms are checked: the raw query shows the encoding, and the decoded parameter shows
    // that the peer gets the original id back.
    EXPECT_EQ(requests[0].query, "game_id=a%20b%26c");
    EXPECT_EQ(requests[0].param("game_id"), "a b&c");

    std::string gameId;
    EXPECT_EQ(held(service, &has, &gameId), expected);
    EXPECT_TRUE(has);
    EXPECT_EQ(gameId, "a b&c");

    service.stop();
    // After stop the six values stay filler, but the game id is still written, now as an empty
    // string.
    EXPECT_EQ(held(service, &has, &gameId), kUntouched);
    EXPECT_FALSE(has);
    EXPECT_EQ(gameId, "");
}

// Follows one service through a repeated reply, refused replies, two changes and a restart,
// counting signals all the way. The counts build on each other: one for the first answer, two
// after status 0, three after status 2, four after the restart.
TEST_F(MaintainServicePeerTest, SignalsOnChangeAndAfterRestartOnly) {
    http_peer::MaintainStatus normal;
    m_peer.setReply(http_peer::kServiceStatusPath, http_peer::maintainStatusReply(normal));
    // The short period gives many polls in a short test; each wait below is on requests or signals
    // and not on time passed.
    MaintainService service(base(), /*pollPeriodMs=*/10);
    SignalLog log;
    log.connect(service);

    ASSERT_TRUE(service.start(""));
    ASSERT_TRUE(log.waitFor(1));
    // The fourth request is sent only after the third reply was handled.
    ASSERT_TRUE(m_peer.waitForRequests(4, 30000, http_peer::kServiceStatusPath));
    // Three equal answers have been handled by now, and only the first one differed from what was
    // held.
    EXPECT_EQ(log.received().size(), 1u);
    // With an empty game id the target is the bare path, without a '?'.
    EXPECT_EQ(statusRequests().at(0).target, http_peer::kServiceStatusPath);

    // Refused replies keep the held record and give no signal.
    for (const char* body :
         {R"({"code":0,"global_status":4294967297})", R"({"code":0,"global_status":"down"})",
          R"({"code":0,"global_status":3,"global_offline_time":"tomorrow"})", "{"}) {
        // Names the reply in a failure message, as the checks below are the same for the four
        // bodies.
        SCOPED_TRACE(body);
        m_peer.setReply(http_peer::kServiceStatusPath, http_peer::Reply(200, body));
        // Request seen + 3 is sent once seen + 2, answered with this body,
        // has been handled.
        size_t seen = statusRequests().size();
        // Three and not one: a request under way while the reply is swapped may still get the old
        // body, so one more round is needed before the refusal is certain to have been handled.
        ASSERT_TRUE(m_peer.waitForRequests(seen + 3, 30000, http_peer::kServiceStatusPath));
        EXPECT_EQ(log.received().size(), 1u);
        bool has = false;
        // Still the normal service of the first answer, although the third body got as far as
        // parsing its status 3 before its time was refused.
        EXPECT_EQ(held(service, &has), (Six{1, 0, 0, 1, 0, 0}));
        EXPECT_TRUE(has);
    }

    // A status outside 1..3 (0: the service was shut down) is stored and
    // signalled like any other.
    http_peer::MaintainStatus shutDown;
    shutDown.globalStatus = 0;
    m_peer.setReply(http_peer::kServiceStatusPath, http_peer::maintainStatusReply(shutDown));
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.received().at(1), (Six{0, 0, 0, 1, 0, 0}));
    bool has = false;
    // The record is stored before the signal goes out, so after waitFor it can be read without a
    // further wait.
    EXPECT_EQ(held(service, &has), (Six{0, 0, 0, 1, 0, 0}));

    http_peer::MaintainStatus down;
    // Status 2 reads the online time, so the 42 reaches the signal; under the status 0 above it
    // would have been dropped to 0.
    down.globalStatus = 2;
    down.globalOnlineTime = 42;
    m_peer.setReply(http_peer::kServiceStatusPath, http_peer::maintainStatusReply(down));
    ASSERT_TRUE(log.waitFor(3));
    EXPECT_EQ(log.received().at(2), (Six{2, 0, 42, 1, 0, 0}));

    // The same reply after a restart signals again.
    service.stop();
    // Counted after stop has joined the poll thread, so no late signal can slip in and satisfy the
    // wait below.
    size_t before = log.received().size();
    ASSERT_TRUE(service.start(""));
    ASSERT_TRUE(log.waitFor(before + 1));
    EXPECT_EQ(log.received().back(), (Six{2, 0, 42, 1, 0, 0}));
    service.stop();
}

TEST_F(MaintainServicePeerTest, StartKeepsTheGameItPolls) {
    m_peer.setReply(http_peer::kServiceStatusPath, http_peer::maintainStatusReply({}));
    MaintainService service(base(), /*pollPeriodMs=*/10);
    SignalLog log;
    log.connect(service);

    EXPECT_TRUE(service.start("A"));
    // A second start for the same id succeeds without a second thread.
    EXPECT_TRUE(service.start("A"));
    // Refused, and the running poll must go on unchanged; the requests counted next prove that it
    // still asks for "A".
    EXPECT_FALSE(service.start("B"));
    ASSERT_TRUE(m_peer.waitForRequests(3, 30000, http_peer::kServiceStatusPath));
    for (const http_peer::Request& r : statusRequests()) EXPECT_EQ(r.param("game_id"), "A");

    service.stop();
    // Done after stop, when no request for "A" can arrive any more, so what is recorded from here
    // on belongs to the second start.
    m_peer.clearRequests();
    EXPECT_TRUE(service.start("B"));
    ASSERT_TRUE(m_peer.waitForRequests(1, 30000, http_peer::kServiceStatusPath));
    // Stopping before the loop below fixes the list of requests that it checks.
    service.stop();
    for (const http_peer::Request& r : statusRequests()) EXPECT_EQ(r.param("game_id"), "B");
}

TEST_F(MaintainServicePeerTest, PoolOnceTriesUntilOneSucceeds) {
    MaintainService service(base());
    Six out = kUntouched;
    int errorCode = 0;
    std::string message;
    // The captures are references, so code, message and values carry over from call to call; the
    // untouched check after the failures relies on that.
    auto pool = [&](int tries) {
        return service.poolOnce("9", tries, out.globalStatus, out.globalOffline, out.globalOnline,
                                out.gameStatus, out.gameOffline, out.gameOnline, errorCode, message);
    };

    // With no tries the loop is never entered, so the answer is false without a request.
    EXPECT_FALSE(pool(0));
    EXPECT_TRUE(statusRequests().empty());

    m_peer.setReply(http_peer::kServiceStatusPath, http_peer::Reply(503, ""));
    // Both tries are used up, and the code of the last one, here the HTTP status 503, is what the
    // caller gets.
    EXPECT_FALSE(pool(2));
    EXPECT_EQ(statusRequests().size(), 2u);
    EXPECT_EQ(errorCode, 503);
    EXPECT_EQ(message, "http request service status with game id 9, curl code 503");
    // A failed attempt fills only its own record, so not even default values reach the caller.
    EXPECT_EQ(out, kUntouched);

    m_peer.clearRequests();
    http_peer::MaintainStatus game;
    game.gameId = "9";
    game.gameStatus = 3;
    game.gameOfflineTime = 10;
    game.gameOnlineTime = 20;
    // The attempts are to fail in two different ways before one succeeds: a 503 ends in
    // requestStatus, a reply with code 1 ends in parseResult, and the last reply holds a game
    // window.
    m_peer.setReply(http_peer::kServiceStatusPath, http_peer::Reply(503, ""));
    m_peer.script(http_peer::kServiceStatusPath, http_peer::Reply(200, "{\"code\": 1}"));
    m_peer.script(http_peer::kServiceStatusPath, http_peer::maintainStatusReply(game));
    EXPECT_TRUE(pool(3));
    // The full three tries were needed, so neither kind of failure ended the loop early.
    EXPECT_EQ(statusRequests().size(), 3u);
    EXPECT_EQ(out, (Six{1, 0, 0, 3, 10, 20}));

    // Nothing is stored by the synchronous request.
    bool has = true;
    held(service, &has);
    EXPECT_FALSE(has);
}

TEST_F(MaintainServicePeerTest, IgnoreSwitchMakesNoRequest) {
    useConfig("[game]\nignore_mantain = true\n");
    // Status 2 is set on purpose: if the service asked in spite of the switch, the answer would
    // differ from the constant 1.
    m_peer.setReply(http_peer::kServiceStatusPath, http_peer::Reply(200, R"({"code":0,"global_status":2})"));
    MaintainService service(base(), /*pollPeriodMs=*/10);
    SignalLog log;
    log.connect(service);

    // The switch is read inside start, so this call must come before the checks of poolOnce and
    // getStatus.
    EXPECT_TRUE(service.start("5"));
    Six out = kUntouched;
    int errorCode = 0;
    std::string message;
    EXPECT_TRUE(service.poolOnce("5", 3, out.globalStatus, out.globalOffline, out.globalOnline,
                                 out.gameStatus, out.gameOffline, out.gameOnline, errorCode, message));
    // Only the two statuses are filled in, and the -9 in the time fields shows that the constant
    // answer leaves them alone.
    EXPECT_EQ(out, (Six{1, -9, -9, 1, -9, -9}));
    bool has = false;
    EXPECT_EQ(held(service, &has), (Six{1, -9, -9, 1, -9, -9}));
    EXPECT_TRUE(has);
    service.stop();

    // A poll thread would have asked at once; none was started.
    EXPECT_FALSE(m_peer.waitForRequests(1, 200));
    // Checked after the 200 ms wait, which is many periods of 10 ms.
    EXPECT_TRUE(log.received().empty());
}

// stop runs on the main thread: against a status server that takes the
// request and never answers, it must not wait out the request's 10 s
// time-out. The request is abandoned and the poll thread and its socket are
// gone when stop returns. The first round warms up what the process starts
// once (log threads); the second is counted.
TEST_F(MaintainServicePeerTest, StopReturnsAtOnceWhileTheServerStalls) {
    test_support::HostileHttpServer stalling(test_support::stall);
    ASSERT_TRUE(stalling.started());
    // Copied into a string that the function below owns, so the poll thread never calls into the
    // server object.
    const std::string baseUrl = stalling.baseUrl();
    MaintainService service([baseUrl] { return baseUrl; });
    int descriptors = 0;
    int threads = 0;
    for (int round = 0; round < 2; ++round) {
        // Taken before start in each round, so after the loop they hold the counts from before the
        // second run, which is the level to return to.
        descriptors = test_support::openDescriptorCount();
        threads = test_support::threadCount();
        // The server's count runs on across rounds, so the wait below is for one more than it had,
        // not for a first request.
        const int seen = stalling.requests();
        ASSERT_TRUE(service.start("7"));
        // Makes sure that the request is at the server when stop is called; an earlier stop might
        // find no transfer to abandon and prove nothing.
        ASSERT_TRUE(stalling.waitForRequests(seen + 1));
        // A steady clock, so that a change of the system time cannot distort the measured span.
        const auto begin = std::chrono::steady_clock::now();
        service.stop();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                .count();
        std::printf("[ figure ] stop returned after %lld ms\n", static_cast<long long>(ms));
        // The design wakes the transfer at once; the bound leaves room for a
        // loaded machine and still fails the 10 s wait.
        EXPECT_LT(ms, 1000);
    }
    // The server closes its end of the last connection once it sees ours
    // go, and threads of earlier tests may still be ending: wait for both.
    for (int i = 0; i < 300; ++i) {
        // Polls for at most 300 steps of 10 ms, about 3 s, and leaves as soon as both counts are
        // back.
        if (test_support::openDescriptorCount() <= descriptors && test_support::threadCount() <= threads)
            break;
        usleep(10000);
    }
    // At most and not equal: threads or descriptors left by earlier tests may have gone in the
    // meantime, which lowers the counts below the starting level.
    EXPECT_LE(test_support::openDescriptorCount(), descriptors);
    EXPECT_LE(test_support::threadCount(), threads);
}

}  // namespace
