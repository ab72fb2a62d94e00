// GameManager with a scripted session: the test raises the session's
// notices itself and watches the statuses the UI state hears, the reports,
// the sessions the driver opens and closes, and where each frame record
// goes.

#include "morvacommon/game/game_manager.h"
#include "morvacommon/game/game_manager_services.h"
#include "morvacommon/game/game_manager_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gamelink/env/info.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/setting/settings.h"
#include "platform/testing/temp_tree.h"

namespace {

using cg::client::error::ErrorHelper;
using namespace game_testing;

// One call of the reportError service. SetUp stores the four arguments unchanged, so a test can
// tell which disconnect of a series was reported by its sub code and message.
struct Reported {
    int module, code, subCode;
    std::string msg;
};

// Fixture that plays both sides of the driver: tests call the onProcess... notices directly in
// place of a real session, and the services installed in SetUp turn the driver's outward calls
// into entries in the lists below. Statuses arrive through the event loop, so a test waits for
// them with status.waitFor or pumpUntil before it looks at what they imply.
class ScriptedGame : public ::testing::Test {
protected:
    void SetUp() override {
        GameManagerServices s;
        // The fixture keeps ownership and hands the driver a bare pointer. Sessions stay in
        // creation order, so session(0) is the game's first connection and session(1) the first
        // reconnection.
        s.createProcess = [this]() -> cg::client::game::IProcess* {
            if (failCreate) return nullptr;
            sessions.push_back(std::make_unique<ScriptedProcess>());
            // The size is taken after the new session was added. With failOpenFrom 1 the first
            // session gives 1 > 1 and opens, the second gives 2 > 1 and fails; -1 switches the
            // failure off.
            sessions.back()->failOpen = failOpenFrom >= 0 && static_cast<int>(sessions.size()) > failOpenFrom;
            return sessions.back().get();
        };
        // Destroying just notes the pointer. The object lives on in sessions, so a test can still
        // read what a closed session received and prove that nothing reached it afterwards.
        s.destroyProcess = [this](cg::client::game::IProcess* p) { destroyed.push_back(p); };
        s.reportError = [this](int m, int c, int sc, const std::string& msg) {
            errors.push_back({m, c, sc, msg});
        };
        s.report = [this](const std::string& e, const std::map<std::string, std::string>& p) {
            events.push_back({e, p});
        };
        s.reportCommon = [this](int id, int code, const std::string& data, const std::string& ext) {
            commons.push_back({id, code, data, ext});
        };
        s.reportGameInfo = [this](const std::string&, const std::string&, int64_t b, int64_t e, int64_t t) {
            gameInfos.push_back({b, e, t});
        };
        // The driver's time is this variable: it stands still until a test changes it, which makes
        // durations and frame stamps exact without sleeping.
        s.nowMs = [this] { return clockMs; };
        s.reconnectEnabled = [this] { return reconnectEnabled; };
        services = std::make_unique<ScopedGameManagerServices>(s);
        window.resetConnected = false;  // notices come from this thread here
        manager = std::make_unique<GameManager>(&window);
    }
    void TearDown() override {
        // Some tests reset the driver themselves, hence the null check. The driver goes before the
        // services, because stopping can still report through them and hand records back to the
        // sessions.
        if (manager) manager->stopGame();
        manager.reset();
        services.reset();
    }

    // A new driver on the same window, with fresh records.
    void renew() {
        // The driver must be stopped and freed before sessions is cleared, since it holds bare
        // pointers into that list. Just the four lists named here start afresh: events, commons,
        // gameInfos, the clock and the switches keep their values from the case before.
        manager->stopGame();
        manager.reset();
        status.statuses.clear();
        sessions.clear();
        destroyed.clear();
        errors.clear();
        manager = std::make_unique<GameManager>(&window);
    }

    // Starts with fixed arguments, of which the tests look at the game id and the option query
    // gid=1. On a refusal the result is false and error holds the reason; later failures come
    // through status instead.
    bool start(const QString& gameId = "100026") {
        return manager->startGame(gameId, "game", 0, "thread-1", "127.0.0.1", 9000, "10.0.0.7", "gid=1", 1000,
                                  2000, 30, "", &status, &error);
    }
    // Raises a sentinel status and waits for it, so that every status the
    // script posted before it has arrived.
    std::vector<int> settle() {
        // Counts the sentinels already heard, so that a second settle on the same recorder would
        // wait for a new one rather than be satisfied by the old.
        const int before = status.count(kGameStatusCgsCriticalExit);
        manager->onProcessCgsInfo(2, 1);
        EXPECT_TRUE(status.waitFor(kGameStatusCgsCriticalExit, before + 1));
        std::vector<int> ids = status.ids();
        // The sentinel was posted last and therefore arrived last, so dropping the final id leaves
        // the script's own statuses. A script that posts 5 records 5 and the sentinel, and 5 is
        // returned; a script that posts nothing gives an empty list.
        ids.pop_back();
        return ids;
    }
    // The module is fixed at 7, which is why the tests expect 7 in every status that carries a
    // disconnect's record.
    void disconnect(int code, int subCode, const char* msg) {
        manager->onProcessDisconnect(7, code, subCode, msg);
    }
    // Uses at, so asking for a session that was not created throws and fails the test instead of
    // reading past the list.
    ScriptedProcess& session(size_t i) { return *sessions.at(i); }
    bool isDestroyed(size_t i) {
        return std::find(destroyed.begin(), destroyed.end(), sessions.at(i).get()) != destroyed.end();
    }

    bool failCreate = false;
    // Compared with the number of sessions created so far, the new one included; a negative value
    // lets all of them open.
    int failOpenFrom = -1;  // sessions after this many fail to open
    bool reconnectEnabled = true;
    int64_t clockMs = 1000000;
    std::vector<std::unique_ptr<ScriptedProcess>> sessions;
    std::vector<cg::client::game::IProcess*> destroyed;
    std::vector<Reported> errors;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
    struct Common {
        int id, code;
        std::string data, ext;
    };
    std::vector<Common> commons;
    struct GameInfo {
        int64_t begin, end, total;
    };
    std::vector<GameInfo> gameInfos;

    FakeGameWindow window;
    StatusRecorder status;
    ErrorHelper error;
    std::unique_ptr<ScopedGameManagerServices> services;
    // Declared last and so destroyed first: even without TearDown the driver would go before the
    // window, the recorder, the services and the sessions it points to.
    std::unique_ptr<GameManager> manager;
};

// Covers two refusals on the same driver. The bad id is turned down before a session is asked for
// and is not sent to reportError; the null session is both returned in error and reported. The
// single entry in errors and the single uninit are totals over both attempts.
TEST_F(ScriptedGame, StartRefusesBadGameIdsAndFailedSessionsAndReleasesTheWindow) {
    EXPECT_FALSE(start("0"));
    EXPECT_EQ(error.module, 1);
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.msg, "init game window failed");
    EXPECT_TRUE(sessions.empty());

    failCreate = true;
    EXPECT_FALSE(start());
    EXPECT_EQ(error.code, 60002);
    EXPECT_EQ(error.msg, "create game process failed.");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 60002);
    EXPECT_EQ(window.uninits, 1);
    EXPECT_FALSE(manager->showGameWindow()) << "the window was released";
}

TEST_F(ScriptedGame, OpeningPassesTheOptionQueryWithReconnectAndFrequency) {
    ASSERT_TRUE(start());
    ASSERT_EQ(sessions.size(), 1u);
    // Read from the same source the driver uses, so the expected query holds on a machine with or
    // without a wireless connection.
    const unsigned frequency = static_cast<unsigned>(
        cg::client::env::InfoFactory::instance()->currentConnectedWifiCenterFrequency());
    EXPECT_EQ(session(0).options[0], "gid=1&Reconnect=0&CenterFrequency=" + std::to_string(frequency));
}

// What each ending notice posts; every case is followed by a sentinel.
TEST_F(ScriptedGame, EndingNoticesPostTheirStatusWithTheNoticesRecord) {
    // ids lists the statuses expected in order, without the sentinel; an empty list means that the
    // notice must pass silently. reconnect has a default, so a case names it just to switch
    // reconnection off.
    struct Case {
        const char* name;
        std::function<void(GameManager&)> script;
        std::vector<int> ids;
        bool reconnect = true;
    };
    // The first three cases each take away one thing that the reconnection tests below have
    // together: a sub code such as 104, state 8 before the disconnect, and reconnection enabled.
    // Each then ends with status 5 at once. In the lambdas the comma operator keeps state 8 ahead
    // of the notice.
    const std::vector<Case> cases = {
        {"disconnect with sub code 0",
         [](GameManager& m) { m.onProcessState(8), m.onProcessDisconnect(7, 9, 0, "x"); },
         {5}},
        {"disconnect before state 8", [](GameManager& m) { m.onProcessDisconnect(7, 9, 104, "x"); }, {5}},
        {"reconnection disabled",
         [](GameManager& m) { m.onProcessState(8), m.onProcessDisconnect(7, 9, 104, "x"); },
         {5},
         false},
        {"first connect fails",
         [](GameManager& m) { m.onProcessState(8), m.onProcessConnect(7, 60101, 111, "x"); },
         {3}},
        {"authorisation fails", [](GameManager& m) { m.onProcessAuth(7, 5, 3, "x"); }, {6}},
        {"authorisation sub code 49", [](GameManager& m) { m.onProcessAuth(7, 5, 49, "x"); }, {}},
        {"encryption fails", [](GameManager& m) { m.onProcessEncrypt(7, 2, 0, "x"); }, {7}},
        {"begin fails", [](GameManager& m) { m.onProcessBegin(7, 2, 0, "x"); }, {8}},
        {"end with error", [](GameManager& m) { m.onProcessEnd(7, 2, 0, "x"); }, {9}},
        {"end without error", [](GameManager& m) { m.onProcessEnd(7, 0, 0, "x"); }, {}},
        {"save data uploaded", [](GameManager& m) { m.onProcessDocUpload(7, 0, 0, "x"); }, {10}},
        {"other server info", [](GameManager& m) { m.onProcessCgsInfo(2, 2); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        // renew leaves this switch alone, so it is set for each case; otherwise the disabled case
        // would carry over into those after it.
        reconnectEnabled = c.reconnect;
        ASSERT_TRUE(start());
        c.script(*manager);
        EXPECT_EQ(settle(), c.ids);
        for (const auto& s : status.statuses) {
            // The sentinel does not come from the case's notice, so its record is not expected to
            // hold module 7 and the text x.
            if (s.id == kGameStatusCgsCriticalExit) continue;
            EXPECT_EQ(s.error.module, 7);
            EXPECT_EQ(s.error.msg, "x");
        }
        EXPECT_EQ(sessions.size(), 1u) << "no reconnection";
    }
}

// A reconnection's session is told the video frame index the closed one
// reached, so the frames sent in between get lost records; the game's first
// session continues nothing.
TEST_F(ScriptedGame, ReconnectionsCarryTheVideoFrameIndexOn) {
    // Set up before the start so that the line logged while the first connection is being closed
    // is caught.
    test_support::LogCapture log;
    ASSERT_TRUE(start());
    manager->onProcessAuth(7, 0, 0, "");
    manager->onProcessState(8);
    session(0).lastVideoIndex = 114;
    session(0).unsentVideoFrames = {112, 114};  // sent after the connection went
    // Given out of order and with 112 missing, while the log line expected below is sorted and
    // joins neighbours: 111, 109, 110, 113 becomes 109-111,113. Frame 112 belongs to the unsent
    // list and must not be named there.
    session(0).inFlightVideoFrames = {111, 109, 110, 113};
    disconnect(60303, 104, "reset");
    // After this status the test uses session(1) straight away, so the next session must already
    // exist when Reconnecting is heard.
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting, 1));
    // The second connection ends without a frame of its own, so it still holds what it was given.
    // The third session must therefore receive 114 and the same unsent frames again, not an empty
    // start.
    session(1).lastVideoIndex = 114;  // connected, no frame yet
    session(1).unsentVideoFrames = {112, 114};
    disconnect(60303, 104, "again");
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting, 2));
    ASSERT_EQ(sessions.size(), 3u);
    // -1 is what a session with nothing to continue is told, along with an empty unsent list. The
    // vectors have one element each, which also shows that every session was told exactly once.
    EXPECT_EQ(session(0).continuedAfter, std::vector<int64_t>{-1});
    EXPECT_EQ(session(0).continuedUnsent, std::vector<std::vector<int64_t>>{{}});
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(session(i).continuedAfter, std::vector<int64_t>{114});
        EXPECT_EQ(session(i).continuedUnsent, (std::vector<std::vector<int64_t>>{{112, 114}}));
    }
    // The records that may have been lost with the first connection are
    // named for a reader of the log; the second connection sent none.
    EXPECT_EQ(log.count("[gameruning]records of frames 109-111,113 went out less than 2000 ms before the "
                        "connection closed"),
              1u)
        << log.dump();
    // Counts the bare beginning of the line, so a second line naming other frames would be noticed
    // too.
    EXPECT_EQ(log.count("[gameruning]records of frames"), 1u);
}

// Follows one series to its limit: three disconnects each open a new session, and the fourth ends
// the game. While the series runs, the statuses repeat its first error; the closing status carries
// the latest one, and reportError gets the first.
TEST_F(ScriptedGame, ThreeReconnectionsThenTheNextDisconnectEndsWithFirstErrorReported) {
    ASSERT_TRUE(start());
    manager->onProcessAuth(7, 0, 0, "");
    manager->onProcessState(8);
    disconnect(60303, 104, "first");
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting, 1));
    for (int i = 2; i <= 3; ++i) {
        // Sub codes 102 and 103 differ from the first 104, so a status that took the latest
        // disconnect's record would show up in the checks below.
        disconnect(60303, 100 + i, "later");
        ASSERT_TRUE(status.waitFor(kGameStatusReconnecting, i));
    }
    // The clock has not moved since the start, so this step is the whole length of the game: 65000
    // ms must be reported as 65 in both the event and the game info.
    clockMs += 65000;
    disconnect(60303, 110, "last");
    ASSERT_TRUE(status.waitFor(kGameStatusDisconnected));

    EXPECT_EQ(status.ids(), (std::vector<int>{4, 4, 4, 5}));
    for (int i = 0; i < 3; ++i) {
        const ErrorHelper& e = status.statuses[i].error;
        EXPECT_EQ(e.module, 7);
        EXPECT_EQ(e.code, 60303);
        EXPECT_EQ(e.subCode, 104) << "the series' first disconnect, not the latest";
        EXPECT_EQ(e.msg, "first");
    }
    EXPECT_EQ(status.statuses[3].error.subCode, 110);
    EXPECT_EQ(status.statuses[3].error.msg, "last");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 60303);
    EXPECT_EQ(errors[0].subCode, 104);
    EXPECT_EQ(errors[0].msg, "first");

    // One session from the start and three from reconnections. The first three must have been
    // closed once and given back; the fourth is not checked here.
    ASSERT_EQ(sessions.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(isDestroyed(i));
        EXPECT_EQ(session(i).closes, 1);
    }
    for (size_t i = 1; i < 4; ++i) {
        const std::string& option = session(i).options[0];
        const std::string tail = "&Reconnect=1&CenterFrequency=";
        // Compares just the beginning, 5 characters of gid=1 plus the tail, and leaves the
        // frequency open. Reconnect is 1 here where the first session was opened with 0.
        EXPECT_EQ(option.compare(0, 5 + tail.size(), "gid=1" + tail), 0) << option;
    }
    // Game out: whole seconds, the disconnect's sub code.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "EVENT_GAME_OUT");
    EXPECT_EQ(events.back().second["result_code"], "110");
    EXPECT_EQ(events.back().second["game_time"], "65");
    ASSERT_EQ(gameInfos.size(), 1u);
    EXPECT_EQ(gameInfos[0].total, 65);
}

// A failed connect within a series uses up an attempt just as a disconnect does, whereas a
// successful one starts the count again. The same connect error on a game's very first connection
// ends it at once, as the table of ending notices shows.
TEST_F(ScriptedGame, ConnectFailuresDuringTheSeriesEndWithConnectFailedAndASuccessfulConnectResetsIt) {
    ASSERT_TRUE(start());
    manager->onProcessState(8);
    // A successful connect between disconnects opens a new series each time.
    for (int i = 1; i <= 5; ++i) {
        disconnect(60303, 104, "drop");
        ASSERT_TRUE(status.waitFor(kGameStatusReconnecting, i));
        manager->onProcessConnect(7, 0, 0, "");
    }
    EXPECT_EQ(status.count(kGameStatusDisconnected), 0);

    // This series is left to run out: the drop takes the first attempt, and the two refused
    // connects take the second and third, giving Reconnecting 6, 7 and 8. The next refusal finds
    // no attempt left and ends with ConnectFailed and its own sub code 112.
    disconnect(60303, 104, "drop");
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting, 6));
    manager->onProcessConnect(7, 60101, 111, "refused");
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting, 7));
    manager->onProcessConnect(7, 60101, 111, "refused");
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting, 8));
    manager->onProcessConnect(7, 60101, 112, "refused again");
    ASSERT_TRUE(status.waitFor(kGameStatusConnectFailed));
    EXPECT_EQ(status.statuses.back().error.subCode, 112);
    // One entry for six series: the five that recovered reported nothing, and the sixth reports
    // the drop that began it rather than the refusals that followed.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].msg, "drop");
}

TEST_F(ScriptedGame, AFailedReopeningPostsConnectFailedAfterReconnecting) {
    // Lets the first session open and makes the second, the reconnection's, fail.
    failOpenFrom = 1;
    ASSERT_TRUE(start());
    manager->onProcessState(8);
    disconnect(60303, 104, "drop");
    ASSERT_TRUE(status.waitFor(kGameStatusConnectFailed));
    // The exact list matters: a reopening that fails at once is final, with no second
    // Reconnecting, unlike a connect that fails later by a notice.
    EXPECT_EQ(status.ids(), (std::vector<int>{4, 3}));
    EXPECT_EQ(status.statuses[1].error.code, 60003) << "the reopening's own record";
}

// A frame with plane data: 4 rows, strides 8, 4, 4; `mark` is its first
// luma byte, which tells it from the others.
struct Planes {
    explicit Planes(uint8_t mark = 0x10) { y[0] = mark; }
    // planes points into this object's own vectors, so a copy would keep pointing at the source's
    // memory and dangle once that is gone.
    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;
    std::vector<uint8_t> y = std::vector<uint8_t>(32, 0x10), u = std::vector<uint8_t>(16, 0x80),
                         v = std::vector<uint8_t>(16, 0x90);
    // Must stay below y, u and v: members are initialised in the order of declaration, and these
    // pointers need the finished vectors.
    uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    int strides[4] = {8, 4, 4, 0};
};

TEST_F(ScriptedGame, FrameRecordsGoBackOnlyToTheSessionThatMadeThem) {
    // The window keeps each record it is shown until the test gives it back through window.sink,
    // which lets a record outlive the session that made it. held does not shrink when that
    // happens, so its size counts the records handed over so far: 1, 2, 3.
    window.holdRecords = true;
    ASSERT_TRUE(start());
    manager->onProcessState(8);
    Planes p;
    frame_info_t* first = newFrameRecord();
    manager->onProcessVideoFrame(first, p.planes, p.strides);
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame));
    ASSERT_EQ(window.held.size(), 1u);

    // Queued before the reconnection is served: it must not be presented,
    // and it goes back to its own session as dropped.
    disconnect(60303, 104, "drop");
    frame_info_t* stale = newFrameRecord();
    manager->onProcessVideoFrame(stale, p.planes, p.strides);
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting));
    ASSERT_EQ(sessions.size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return window.held.size() == 1u; }));
    EXPECT_EQ(window.renderedCount(), 1) << "a closed session's frame is not shown";
    EXPECT_EQ(session(0).returned, std::vector<frame_info_t*>{stale});

    // The window gives the first session's record back after the reconnect.
    EXPECT_FALSE(window.sink->SendFrameInfo(first)) << "nothing reported to the new session";
    window.sink->NotifyFrameRendered(first);
    EXPECT_TRUE(session(1).returned.empty());
    EXPECT_TRUE(session(1).reported.empty());
    EXPECT_EQ(session(0).returned.size(), 1u) << "the closed session is not called";

    frame_info_t* fresh = newFrameRecord();
    manager->onProcessVideoFrame(fresh, p.planes, p.strides);
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame, 2));
    ASSERT_EQ(window.held.size(), 2u);
    // The same two steps for a record of the open session: it is reported first and then handed
    // back, after which the record belongs to the session again.
    EXPECT_TRUE(window.sink->SendFrameInfo(fresh));
    window.sink->NotifyFrameRendered(fresh);
    EXPECT_EQ(session(1).returned, std::vector<frame_info_t*>{fresh});

    // One record still held by the window and one still queued when the game
    // stops: the queued one goes back to its session, the held one is freed
    // (the leak checker sees the rest).
    manager->onProcessVideoFrame(newFrameRecord(), p.planes, p.strides);
    ASSERT_TRUE(pumpUntil([&] { return window.held.size() == 3u; }));
    manager->onProcessVideoFrame(newFrameRecord(), p.planes, p.strides);
    manager->stopGame();
    manager.reset();
    // Delivers whatever the driver left in the event queue after it is gone; a posted call that
    // still relied on the driver would show here.
    QCoreApplication::processEvents();
}

TEST_F(ScriptedGame, FramesWithoutDataAreReportedByTheDriverAndStillPresented) {
    ASSERT_TRUE(start());
    window.minimized = true;
    frame_info_t* info = newFrameRecord();
    info->loss = 3;
    clockMs = 4242;
    manager->onProcessVideoFrame(info, nullptr, nullptr);
    // Checked without running the event loop: the report is made within the call itself.
    ASSERT_EQ(session(0).reported, std::vector<frame_info_t*>{info});
    // The record is read before events are pumped, while it still waits for the main thread. The
    // clock's 4242 is stamped on it, and the minimised window's 5 replaces the 3 it came with. The
    // flag marks it as reported, so the later pass through the window does not report it twice.
    EXPECT_EQ(info->pts0, 4242);
    EXPECT_EQ(info->loss, 5) << "minimised";
    EXPECT_TRUE(info->flags & kFrameFlagReported);
    ASSERT_TRUE(pumpUntil([&] { return session(0).returned.size() == 1u; }));
    EXPECT_EQ(session(0).reported.size(), 1u) << "the window does not report it again";
    EXPECT_EQ(window.withoutData, 0) << "a lost frame is not drawn";
}

TEST_F(ScriptedGame, ABurstOfPicturesIsShownFrameByFrameOnePerPaint) {
    window.paints = false;            // the test paints
    // Ten minutes, far beyond the run of the test, so a second picture without a paint can not be
    // explained by the wait running out.
    manager->setPaintWaitMs(600000);  // and only its paints move the queue on
    ASSERT_TRUE(start());
    // Three pictures arrive while the main thread is busy (a TCP stream
    // delivers frames in bursts); the decoder's planes are gone after each
    // call.
    std::vector<frame_info_t*> records;
    for (uint8_t i = 0; i < 3; ++i) {
        Planes p(0x20 + i);
        records.push_back(newFrameRecord());
        manager->onProcessVideoFrame(records.back(), p.planes, p.strides);
        // Overwrites the luma before the event loop runs, and p itself ends with this pass. The
        // window can see 0x20, 0x21 and 0x22 later just because the driver copied the planes
        // during the call.
        std::fill(p.y.begin(), p.y.end(), 0);
    }
    EXPECT_EQ(window.withData, 0) << "pictures reach the window on the main thread";
    EXPECT_TRUE(session(0).returned.empty()) << "nothing of a burst is dropped";

    // The main thread comes round: the first picture is shown, and the next
    // waits for its paint.
    ASSERT_TRUE(pumpUntil([&] { return window.renderedCount() == 1; }));
    // Gives a picture that is wrongly let through several chances to appear before the count is
    // checked.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(window.renderedCount(), 1) << "one picture per paint";
    window.paint();
    ASSERT_TRUE(pumpUntil([&] { return window.renderedCount() == 2; }));
    window.paint();
    ASSERT_TRUE(pumpUntil([&] { return window.renderedCount() == 3; }));
    EXPECT_EQ(window.firstLuma, (std::vector<uint8_t>{0x20, 0x21, 0x22})) << "each its own picture, in order";
    EXPECT_EQ(window.withDataOffMain, 0);
    EXPECT_EQ(session(0).returned, records);
    EXPECT_EQ(session(0).reportedLoss, (std::vector<int>{0, 0, 0})) << "all three shown";

    // A paint of the window's own while nothing waits moves nothing on.
    window.paint();
    window.paint();
    Planes p(0x30);
    manager->onProcessVideoFrame(newFrameRecord(), p.planes, p.strides);
    manager->onProcessVideoFrame(newFrameRecord(), p.planes, p.strides);
    ASSERT_TRUE(pumpUntil([&] { return window.renderedCount() == 4; }));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(window.renderedCount(), 4);
}

// Shows how the bound works: when a fourth picture waits, the oldest is reported and returned
// inside the decode thread's call, before the main thread runs. Frames without a picture do not
// count towards the bound and keep their place.
TEST_F(ScriptedGame, PastThreeWaitingPicturesTheOldestIsDroppedAtOnceAndTheNewestShown) {
    ASSERT_TRUE(start());
    clockMs = 5000;
    // The decode thread hands over pictures and a lost frame while the
    // main thread serves nothing.
    std::vector<frame_info_t*> records;
    for (int i = 0; i < 20; ++i) {
        records.push_back(newFrameRecord());
        if (i == 10) {
            records.back()->loss = 2;  // lost before the client: no picture
            manager->onProcessVideoFrame(records.back(), nullptr, nullptr);
            continue;
        }
        Planes p(static_cast<uint8_t>(i));
        manager->onProcessVideoFrame(records.back(), p.planes, p.strides);
    }
    static_assert(RenderQueue::kMaxWaitingPictures == 3, "the pictures below");
    // Of records 0 to 19, number 10 has no picture and 17, 18 and 19 stay within the bound of
    // three. The first 17 without number 10 leave the 16 pictures that must have gone back
    // already.
    std::vector<frame_info_t*> dropped(records.begin(), records.begin() + 17);
    dropped.erase(dropped.begin() + 10);
    ASSERT_EQ(session(0).returned, dropped) << "the oldest waiting pictures go back at once";
    // Reports and returns differ by one at this point: the lost frame was reported during its call
    // but still waits for the main thread.
    ASSERT_EQ(session(0).reportedLoss.size(), 17u) << "16 dropped pictures and the lost frame, once each";
    EXPECT_EQ(std::count(session(0).reportedLoss.begin(), session(0).reportedLoss.end(), 1), 16);
    EXPECT_EQ(session(0).reportedPts0.front(), 5000) << "a drop is stamped when it happens";
    EXPECT_EQ(window.withData, 0);

    // The main thread comes round: the lost frame in its place, then the
    // three newest pictures one paint each.
    ASSERT_TRUE(pumpUntil([&] { return session(0).returned.size() == 20u; }));
    // The lost frame counts as rendered although it brings no picture, so the total is 4 while
    // firstLuma holds three marks.
    EXPECT_EQ(window.renderedCount(), 4);
    EXPECT_EQ(window.firstLuma, (std::vector<uint8_t>{17, 18, 19}));
    EXPECT_EQ(session(0).returned.back(), records.back());
    EXPECT_EQ(std::vector<int>(session(0).reportedLoss.end() - 3, session(0).reportedLoss.end()),
              (std::vector<int>{0, 0, 0}))
        << "the newest are shown";
    EXPECT_EQ(session(0).reported.size(), 20u) << "every record reported once";

    // Caught up: the next picture is shown as well.
    frame_info_t* next = newFrameRecord();
    Planes p(20);
    manager->onProcessVideoFrame(next, p.planes, p.strides);
    ASSERT_TRUE(pumpUntil([&] { return session(0).returned.size() == 21u; }));
    EXPECT_EQ(window.renderedCount(), 5);
    EXPECT_EQ(window.firstLuma.back(), 20);
    EXPECT_EQ(session(0).reportedLoss.back(), 0);
}

// Keeps the real paint wait, unlike the two tests that raise it, so the pictures advance by that
// wait running out. The limit of 10000 ms is for the whole run of three.
TEST_F(ScriptedGame, AWindowThatNeverPaintsStillShowsEveryPicture) {
    // Minimised, hidden or without a renderer: no paint ever comes, and the
    // queue moves on after the paint wait (RenderPacer::kPaintWaitMs).
    window.paints = false;
    ASSERT_TRUE(start());
    std::vector<frame_info_t*> records;
    for (uint8_t i = 0; i < 3; ++i) {
        Planes p(i);
        records.push_back(newFrameRecord());
        manager->onProcessVideoFrame(records.back(), p.planes, p.strides);
    }
    ASSERT_TRUE(pumpUntil([&] { return session(0).returned.size() == 3u; }, 10000))
        << window.renderedCount() << " shown";
    EXPECT_EQ(session(0).returned, records);
    EXPECT_EQ(session(0).reportedLoss, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(window.firstLuma, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(window.painted, 0);
}

TEST_F(ScriptedGame, PicturesOfAMinimisedWindowGoBackAsMinimisedWithoutWaitingForAPaint) {
    // Minimised, the window paints nothing: a picture must not wait for a
    // paint, and what the queue's bound pushes out was not dropped by the
    // client either.
    window.paints = false;
    // With ten minutes to wait, a single picture that waited for a paint would make the pumpUntil
    // below give up.
    manager->setPaintWaitMs(600000);
    ASSERT_TRUE(start());
    EXPECT_EQ(window.prepared.size(), 1u) << "the stream's renderer is made once, when the window opens";
    window.minimized = true;
    std::vector<frame_info_t*> records;
    // Six pictures against a bound of three send records down both ways: some are pushed out
    // during the calls, the rest reach the main thread. Both must report 5 for minimised, not 1
    // for dropped.
    for (uint8_t i = 0; i < 6; ++i) {
        Planes p(i);
        records.push_back(newFrameRecord());
        manager->onProcessVideoFrame(records.back(), p.planes, p.strides);
    }
    ASSERT_TRUE(pumpUntil([&] { return session(0).returned.size() == records.size(); }))
        << session(0).returned.size() << " of " << records.size() << " back";
    EXPECT_EQ(session(0).reportedLoss, std::vector<int>(records.size(), 5));
    EXPECT_EQ(session(0).reported.size(), records.size()) << "each reported once";
}

// Pictures whose size does not fit their planes must be refused before a byte is read. The buffers
// have 4 rows of 8 luma bytes, so a width of 16 exceeds the stride and the height past the bound
// would run far beyond them.
TEST_F(ScriptedGame, APictureThatCannotBeCopiedIsDroppedAndTheNextShown) {
    ASSERT_TRUE(start());
    Planes p;
    struct Case {
        const char* name;
        int width, height;
        bool nullChroma;
    } const cases[] = {
        {"no width", 0, 4, false},
        {"wider than its stride", 16, 4, false},
        {"taller than the bound", 8, RenderQueue::kMaxPictureHeight + 1, false},
        {"a null plane", 8, 4, true},
    };
    for (const Case& c : cases) {
        frame_info_t* info = newFrameRecord(c.height);
        info->width = c.width;
        uint8_t* planes[3] = {p.planes[0], c.nullChroma ? nullptr : p.planes[1], p.planes[2]};
        manager->onProcessVideoFrame(info, planes, p.strides);
        // No events are pumped here: the refused record must come back, reported as 1, before the
        // call returns.
        ASSERT_FALSE(session(0).returned.empty()) << c.name;
        EXPECT_EQ(session(0).returned.back(), info) << c.name;
        EXPECT_EQ(session(0).reportedLoss.back(), 1) << c.name << ": dropped by the client";
    }
    frame_info_t* good = newFrameRecord();
    manager->onProcessVideoFrame(good, p.planes, p.strides);
    // Four refused records and the good one make five, and the window saw picture data once, for
    // the good one.
    ASSERT_TRUE(pumpUntil([&] { return session(0).returned.size() == 5u; }));
    EXPECT_EQ(session(0).returned.back(), good);
    EXPECT_EQ(session(0).reportedLoss.back(), 0);
    EXPECT_EQ(window.withData, 1);
}

TEST_F(ScriptedGame, RecordsStillWaitingWhenTheSessionEndsReachItOnceAsDropped) {
    ASSERT_TRUE(start());
    manager->onProcessState(8);
    Planes p;
    manager->onProcessVideoFrame(newFrameRecord(), p.planes, p.strides);
    ASSERT_TRUE(pumpUntil([&] { return session(0).returned.size() == 1u; }));
    // The connection drops while a lost frame and a picture are handed
    // over: the reconnection closes the first session with both still
    // waiting for the main thread.
    disconnect(60303, 104, "drop");
    frame_info_t* lost = newFrameRecord();
    lost->loss = 3;
    frame_info_t* waiting = newFrameRecord();
    manager->onProcessVideoFrame(lost, nullptr, nullptr);
    manager->onProcessVideoFrame(waiting, p.planes, p.strides);
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting));
    ASSERT_EQ(sessions.size(), 2u);
    // The first record's pointer was not kept, so it is compared with itself; the check is about
    // the two after it and their order. The lost frame keeps its 3, and just the picture turns
    // into 1.
    EXPECT_EQ(session(0).returned, (std::vector<frame_info_t*>{session(0).returned[0], lost, waiting}));
    EXPECT_EQ(session(0).reportedLoss, (std::vector<int>{0, 3, 1})) << "shown, lost, dropped: once each";
    EXPECT_EQ(window.renderedCount(), 1);

    // The same at the game's end.
    frame_info_t* last = newFrameRecord();
    manager->onProcessVideoFrame(last, p.planes, p.strides);
    // stopGame returns waiting records itself, so the results are checked straight after it. The
    // events processed later must not show the picture any more.
    manager->stopGame();
    EXPECT_EQ(session(1).returned, std::vector<frame_info_t*>{last});
    EXPECT_EQ(session(1).reportedLoss, std::vector<int>{1});
    QCoreApplication::processEvents();
    EXPECT_EQ(window.renderedCount(), 1) << "nothing shown after the end";
}

TEST_F(ScriptedGame, FrameDumpWritesOneFrameBeforeTheWindowSeesItPerPress) {
    const morva::platform::testing::TempTree dir;
    const QString previous = QDir::currentPath();
    // The dump is written to the relative name frame.yuv, so the test moves into its own directory
    // first and goes back at the end, before dir is destroyed.
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.root())));
    ASSERT_TRUE(start());
    Planes p;
    long sizeWhenWindowSawIt = -1;
    // The hook reads the file's size at the moment the window is given the picture; -1 means that
    // there was no file yet. It refers to locals of this test, so the game is stopped before they
    // go out of scope.
    window.onFrameWithData = [&] {
        std::ifstream f("frame.yuv", std::ios::binary | std::ios::ate);
        sizeWhenWindowSawIt = f ? static_cast<long>(f.tellg()) : -1;
    };
    manager->onMarkFlag();
    // A frame without planes does not take the dump.
    manager->onProcessVideoFrame(newFrameRecord(), nullptr, nullptr);
    EXPECT_FALSE(std::ifstream("frame.yuv").good());
    manager->onProcessVideoFrame(newFrameRecord(4), p.planes, p.strides);
    ASSERT_TRUE(pumpUntil([&] { return window.withData == 1; }));
    // Whole strides are written, and the chroma planes have half the rows: 4 * 8 = 32 bytes of
    // luma, then 2 * 4 = 8 for each chroma plane, 48 in all. That puts the second plane at byte 32
    // and the third at byte 40, the places checked below.
    const long expected = 4 * 8 + 4 * 4 / 2 + 4 * 4 / 2;
    EXPECT_EQ(sizeWhenWindowSawIt, expected) << "written before the hand-off";
    {
        std::ifstream f("frame.yuv", std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), static_cast<size_t>(expected));
        EXPECT_EQ(bytes[0], 0x10);
        EXPECT_EQ(bytes[32], 0x80);
        EXPECT_EQ(bytes[40], 0x90);
    }
    // Removing the file makes a second dump visible: if the press still counted, the next frame
    // would create it again.
    std::remove("frame.yuv");
    manager->onProcessVideoFrame(newFrameRecord(4), p.planes, p.strides);
    EXPECT_FALSE(std::ifstream("frame.yuv").good()) << "one frame per press";
    manager->stopGame();
    QDir::setCurrent(previous);
}

TEST_F(ScriptedGame, InfoTimerKeepsTickingAfterAReconnection) {
    // Shortened before the start so that several ticks fit into a short wait.
    manager->setInfoPeriod(20);
    ASSERT_TRUE(start());
    manager->onProcessState(8);
    Planes p;
    manager->onProcessVideoFrame(newFrameRecord(), p.planes, p.strides);
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame));
    ASSERT_TRUE(pumpUntil([&] { return window.statsTicks >= 3; }));
    disconnect(60303, 104, "drop");
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting));
    manager->onProcessVideoFrame(newFrameRecord(), p.planes, p.strides);
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame, 2));
    // Taken after the new session's first frame, so the three further ticks must come after the
    // reconnection and can not be left over from before it.
    const int ticks = window.statsTicks;
    EXPECT_TRUE(pumpUntil([&] { return window.statsTicks >= ticks + 3; }));
    manager->stopGame();
    const int stopped = window.statsTicks;
    // Stopped: the window is released and the timer gone.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(window.statsTicks, stopped);
}

// The game is not started, so the check on the address works on the driver alone. An address
// passes with an http or https scheme in either case and a host behind it, and it reaches the
// window exactly as it was sent.
TEST_F(ScriptedGame, OnlyAbsoluteWebAddressesReachTheWindow) {
    struct Case {
        std::string url;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"https://example.com/pay?x=1", true},
        {"http://example.com", true},
        {"HTTPS://Example.com/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/relative/path", false},
        {"example.com/no-scheme", false},
        {"ftp://example.com/", false},
        {"https://", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        window.urls.clear();
        // The notice's body is a four-byte length in the machine's byte order followed by the text
        // without a closing zero. An empty address gives a body of four bytes with length 0.
        std::vector<uint8_t> body(4 + c.url.size());
        const uint32_t n = static_cast<uint32_t>(c.url.size());
        std::memcpy(body.data(), &n, 4);
        std::memcpy(body.data() + 4, c.url.data(), c.url.size());
        manager->onProcessHiJackUrl(body.data(), static_cast<int>(body.size()));
        EXPECT_EQ(window.urls.size(), c.passes ? 1u : 0u);
        if (c.passes) {
            EXPECT_EQ(window.urls[0], c.url);
        }
    }
    // A length beyond the body is refused.
    uint8_t shortBody[8] = {200, 0, 0, 0, 'h', 't', 't', 'p'};
    window.urls.clear();
    manager->onProcessHiJackUrl(shortBody, sizeof shortBody);
    EXPECT_TRUE(window.urls.empty());
}

// The outputs the driver made through its services, and what it did with
// them. Closes come from a worker: every access locks.
struct AudioOutputLog {
    std::mutex lock;
    std::vector<std::string> calls;
    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        // Moves the list out, so each take shows the calls made since the one before. The result
        // is built before the guard unlocks, which keeps the move under the lock.
        return std::move(calls);
    }
};

// Refuses a stream without channels, as the player's output does.
class RecordingAudioOutput : public IGameAudioOutput {
public:
    explicit RecordingAudioOutput(AudioOutputLog& log) : m_log(log) {}
    ~RecordingAudioOutput() override { m_log.add("freed " + std::to_string(m_channels)); }
    bool open(int format, int channels, int64_t layout, int rate) override {
        // Stored before the stream is refused, so a refused output is logged as freed with the
        // count it was asked for: 0 gives freed 0.
        m_channels = channels;
        m_log.add("open " + std::to_string(format) + " " + std::to_string(channels) + " " +
                  std::to_string(layout) + " " + std::to_string(rate));
        return channels > 0;
    }
    bool write(const void**, const int* length) override {
        m_log.add("write " + std::to_string(length[0]));
        return true;
    }
    void close() override { m_log.add("close " + std::to_string(m_channels)); }

private:
    AudioOutputLog& m_log;
    int m_channels = 0;
};

TEST_F(ScriptedGame, AudioStreamsPlayThroughTheServicesOutputAndCloseOnAJoinedWorker) {
    AudioOutputLog log;
    GameManagerServices s;
    s.createAudioOutput = [&log] { return std::make_unique<RecordingAudioOutput>(log); };
    // Sets createAudioOutput alone, yet the reported error below is expected in the fixture's
    // list, so the services left empty here must still reach the ones from SetUp.
    ScopedGameManagerServices sound(s);

    manager->onProcessAudioStreamIn(1, 1, 2, 2, 0, 0, 48000, 128000);
    manager->onProcessAudioStreamIn(2, 1, 2, 0, 0, 0, 48000, 128000);  // no channels
    // The two calls differ in stream id and channel count, and the driver picks the layout from
    // the channels: 3 for two channels, 4 for none. The refused output is freed at once and
    // without a close, because it never opened.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"open 2 2 3 48000", "open 2 0 4 48000", "freed 0"}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 60410);
    EXPECT_EQ(errors[0].subCode, 2) << "the stream id";

    int16_t pcm[64] = {};
    const void* planes[1] = {pcm};
    int sizes[1] = {sizeof pcm};
    manager->onProcessAudioData(1, 2, 2, 2, 0, 0, 48000, 128000, planes, sizes);
    manager->onProcessAudioData(9, 2, 2, 2, 0, 0, 48000, 128000, planes, sizes);  // unknown: ignored
    // 64 samples of two bytes make the 128 passed in sizes. The data for stream 9, which was not
    // announced, leaves no entry.
    EXPECT_EQ(log.take(), std::vector<std::string>{"write 128"});

    // The close runs on a worker; the driver going away at once must wait
    // for it rather than leave it running on a freed object.
    manager->onProcessAudioStreamOut(1);
    manager->stopGame();
    // Resetting the driver here, while log and sound still exist, lets the outputs finish writing.
    // Both entries must be present as soon as this returns, which shows that the worker was waited
    // for.
    manager.reset();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"close 2", "freed 2"}));
}

TEST_F(ScriptedGame, AudioStreamsWithoutAnOutputAreSilentAndAFailedOneIsReported) {
    // No output in the services: the stream is not played, nothing reported.
    manager->onProcessAudioStreamIn(1, 1, 2, 2, 0, 0, 48000, 128000);
    EXPECT_TRUE(errors.empty());

    GameManagerServices s;
    // A service that is set but yields no output is a failure and is reported, whereas a service
    // that is not set, as above, means silence by choice.
    s.createAudioOutput = [] { return std::unique_ptr<IGameAudioOutput>(); };
    ScopedGameManagerServices sound(s);
    manager->onProcessAudioStreamIn(1, 1, 2, 2, 0, 0, 48000, 128000);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 60402);
    int16_t pcm[8] = {};
    const void* planes[1] = {pcm};
    int sizes[1] = {sizeof pcm};
    manager->onProcessAudioData(1, 2, 2, 2, 0, 0, 48000, 128000, planes, sizes);  // no output: ignored
    manager->onProcessAudioStreamOut(1);
}

#if BRISEL_DCHECK_IS_ON
using ScriptedGameDeathTest = ScriptedGame;

// The driver's Qt objects and its session pointer belong to the main thread;
// a caller on another thread would race the slots that use them.
TEST_F(ScriptedGameDeathTest, MainThreadOperationsStopTheProcessOnAnotherThread) {
    // In this style the child process starts the program anew and runs the test up to the death
    // statement, rather than continuing from a fork that copies just the calling thread. SetUp
    // therefore runs in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        std::function<void(GameManager&)> call;
    } cases[] = {
        {"stopGame", [](GameManager& m) { m.stopGame(); }},
        {"setInfoPeriod", [](GameManager& m) { m.setInfoPeriod(500); }},
        {"onResetWindowLayout", [](GameManager& m) { m.onResetWindowLayout(); }},
    };
    for (const auto& c : cases) {
        // The join is part of the statement, so the child waits for the other thread's call and
        // the check inside it ends the process. The whole test is compiled just where these checks
        // are, since otherwise the calls would return and nothing would die.
        EXPECT_DEATH(std::thread([&] { c.call(*manager); }).join(), "must run on the thread of mainThread")
            << c.name;
    }
}
#endif

}  // namespace

// The tests run Qt's event loop, which needs an application object that GoogleTest's own main does
// not create, so the program starts through the shared helper.
int main(int argc, char** argv) { return game_testing::runDriverTests(argc, argv); }
