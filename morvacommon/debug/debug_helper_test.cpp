// The debug-port client against the client core's real port: a WebSocket
// viewer on loopback, the file sink in a private temporary folder, and the
// log hook while other threads log.

#include "morvacommon/debug/debug_helper.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gamelink/base/file.h"
#include "gamelink/base/time.h"
#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/websocket/websocket_peer.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace dbg = cg::client::debug;

// pumpUntil returns as soon as its condition holds, so the full 20 seconds pass only when a test
// is about to fail.
constexpr int kWaitMs = 20000;

// Runs the Qt event loop until `done` holds or the deadline passes.
bool pumpUntil(const std::function<bool()>& done) {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // The condition is tested before the deadline, so one that already holds returns true without
    // running any event. Queued slots of objects living on this thread run only while events are
    // processed here.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The 20 ms cap brings control back to the condition and the deadline even when events
        // keep arriving.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::string computerName() { return cg::client::env::InfoFactory::instance()->getComputerName(); }
std::string processId() { return cg::client::env::InfoFactory::instance()->getProcessId(); }

// Envelopes of one sink file: a 16-bit big-endian length, then the bytes.
std::vector<dbg::DebuggerData> readSinkFile(const fs::path& path) {
    // Binary mode keeps the length bytes and the serialised messages unchanged. A file that cannot
    // be opened gives no bytes and so an empty vector, which the callers' size or found checks
    // turn into a failure.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    std::vector<dbg::DebuggerData> records;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        // The casts stop a char above 0x7F from being sign-extended into the length. The bytes
        // 0x01 0x2C give (1 << 8) | 44 = 300.
        const size_t length = (static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]);
        at += 2;
        // A length that reaches past the end fails the test and ends the loop, so ParseFromArray
        // is never given bytes outside the buffer. The records read so far are still returned.
        if (at + length > bytes.size()) {
            ADD_FAILURE() << "truncated record in " << path;
            break;
        }
        dbg::DebuggerData record;
        EXPECT_TRUE(record.ParseFromArray(bytes.data() + at, static_cast<int>(length)));
        records.push_back(record);
        at += length;
    }
    return records;
}

// Builds a key press on the heap, because sendInputData takes a pointer; the tests do not touch or
// delete the record after passing it on.
dbg::DebuggerInputData* keyRecord(int key) {
    auto* input = new dbg::DebuggerInputData;
    input->set_type(dbg::DIDT_KEYBOARD);
    input->mutable_keyboard()->set_key(key);
    input->mutable_keyboard()->set_pressed(true);
    return input;
}

// One process-wide temporary folder (the client core reads $TMPDIR once) and
// one Qt application; each test writes its own storage file.
class DebugHelperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder must exist before TMPDIR names it, and TMPDIR must be set before the first
        // file_tmp_path call, since a later change would go unseen.
        if (!s_tmp) s_tmp = new morva::platform::testing::TempTree;
        setenv("TMPDIR", s_tmp->root().c_str(), 1);
        // Fails the suite early if the path was already read with another TMPDIR; the tests would
        // otherwise write their settings and look for sink files in the wrong folder.
        ASSERT_EQ(std::string(file_tmp_path()), s_tmp->root() + "/");
        // QCoreApplication keeps references to argc and argv, so they are static and outlive this
        // function.
        static int argc = 1;
        static char name[] = "debug_helper_test";
        static char* argv[] = {name, nullptr};
        // Qt allows one application object per process, so an existing one is reused.
        if (!QCoreApplication::instance()) s_app = new QCoreApplication(argc, argv);
    }

    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }

    // The hook test hands the helper's own hook in.
    void TearDown() override { report_set_log_hook(nullptr); }

    void loadSettings(const std::string& text) {
        const fs::path path = fs::path(file_tmp_path()) / "configvault.ini";
        // The temporary stream closes at the end of the statement, so the text is on file before
        // load reads it. Opening it also discards the settings of the previous case. ASSERT_TRUE
        // returns without a value, so this function must stay void.
        std::ofstream(path) << text;
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
    }

    static fs::path sinkFolder(const std::string& name) {
        return fs::path(file_tmp_path()) / "norvane/morva/client/debug" / processId() / name;
    }

    static QCoreApplication* s_app;
    static morva::platform::testing::TempTree* s_tmp;
};

QCoreApplication* DebugHelperTest::s_app = nullptr;
morva::platform::testing::TempTree* DebugHelperTest::s_tmp = nullptr;

// Each case loads its settings, builds a helper and then replaces the settings. The getters must
// still answer from the first load, which shows that they do not go back to the storage.
TEST_F(DebugHelperTest, ReadsItsSettingsOnceWithTheirDefaults) {
    struct Case {
        const char* ini;
        bool enabled;
        bool isAuto;
        const char* uri;
    };
    // The second case has a uri key with nothing after it, which must count as not set and give
    // the default target.
    const Case cases[] = {
        {"", true, false, "file://debug"},
        {"[debug]\nuri =\n", true, false, "file://debug"},
        {"[debug]\nenable = false\nauto = true\nuri = ws://127.0.0.1:9000/view\n", false, true,
         "ws://127.0.0.1:9000/view"},
        // A value that is no bool leaves the default.
        {"[debug]\nenable = maybe\nauto = sometimes\n", true, false, "file://debug"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        loadSettings(c.ini);
        DebugHelper helper;
        // This changes the uri in every case and both flags in three of the four, so a getter that
        // read the storage late would be caught.
        loadSettings("[debug]\nenable = false\nauto = true\nuri = ws://changed\n");
        EXPECT_EQ(helper.isEnabled(), c.enabled);
        EXPECT_EQ(helper.isAuto(), c.isAuto);
        EXPECT_EQ(helper.uri(), c.uri);
        EXPECT_FALSE(helper.isConnected());
    }
}

// The argument "7" ends up only in file targets, after the process id. WebSocket targets get the
// computer name as a query instead, with or without a path, and a uri of another scheme comes back
// unchanged.
TEST_F(DebugHelperTest, BuildsTheSendTargetFromTheUriScheme) {
    struct Case {
        const char* uri;
        std::string target;
    };
    const Case cases[] = {
        {"file://debug", "file://debug/" + processId() + "/7"},
        {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000?name=" + computerName()},
        {"ws://127.0.0.1:9000/view", "ws://127.0.0.1:9000/view?name=" + computerName()},
        {"http://127.0.0.1/x", "http://127.0.0.1/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        loadSettings(std::string("[debug]\nuri = ") + c.uri + "\n");
        DebugHelper helper;
        EXPECT_EQ(helper.sendTarget("7"), c.target);
    }
}

// init is deliberately not called, so no port exists. The sends must then pass without a log line,
// while stopSend emits its signal during the call: the count is checked with no event loop run in
// between.
TEST_F(DebugHelperTest, WithoutAPortSendsNothingButStopSendStillSignals) {
    loadSettings("");
    DebugHelper helper;
    int disconnected = 0;
    QObject::connect(&helper, &DebugHelper::toDebugPortDisconnected, [&] { ++disconnected; });
    // Capturing starts after the setup, so only lines logged by the calls below can fail the test.
    test_support::LogCapture log;

    helper.startSend("7");
    helper.sendEnvData(new dbg::DebuggerEnvData);
    helper.sendPerfData(new dbg::DebuggerPerfData);
    helper.sendInputData(keyRecord(65));
    helper.stopSend();

    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(helper.isConnected());
    helper.uninit();  // nothing to free
}

// Follows one helper through a whole connection: envelopes handed over before the start, their
// arrival at the viewer, a message back, the viewer's close, and a second start on the same
// helper.
TEST_F(DebugHelperTest, StreamsEnvelopesToAWebSocketViewerAndRecoversFromItsClose) {
    websocket_peer::WebSocketPeer viewer;
    // The viewer starts first because its port number goes into the uri, and the settings must be
    // loaded before the helper is built, as it reads them then.
    ASSERT_TRUE(viewer.start());
    const std::string uri = "ws://127.0.0.1:" + std::to_string(viewer.port()) + "/view";
    loadSettings("[debug]\nuri = " + uri + "\n");
    DebugHelper helper;
    ASSERT_TRUE(helper.init());
    // The port's notices come on its own thread (direct connections).
    std::atomic<int> connectedSignals{0};
    std::atomic<int> disconnectedSignals{0};
    // Filled on the WebSocket thread (direct connection), read here.
    std::mutex receivedLock;
    std::vector<std::string> received;
    // Returns a copy made under the lock, so the caller's string stays valid while the other
    // thread appends.
    const auto firstReceived = [&] {
        std::lock_guard<std::mutex> lock(receivedLock);
        return received.empty() ? std::string() : received.front();
    };
    QObject::connect(&helper, &DebugHelper::toDebugPortConnected, [&] { ++connectedSignals; });
    QObject::connect(&helper, &DebugHelper::toDebugPortDisconnected, [&] { ++disconnectedSignals; });
    // Direct: the bytes are valid only during the emission.
    QObject::connect(
        &helper, &DebugHelper::toDebugRecived, &helper,
        [&](const uint8_t* data, int len) {
            std::lock_guard<std::mutex> lock(receivedLock);
            received.emplace_back(reinterpret_cast<const char*>(data), len);
        },
        Qt::DirectConnection);

    const int64_t before = time_ms();  // the envelope is stamped when it is wrapped
    auto* env = new dbg::DebuggerEnvData;
    env->set_version("5.1.0");
    env->set_game_id("100026");
    // Both records are sent before startSend, so the port has to keep them, in order, until the
    // connection opens.
    helper.sendEnvData(env);
    helper.sendInputData(keyRecord(65));
    test_support::LogCapture log;
    // The name plays no part in a WebSocket target; the resource checked below carries the
    // computer name instead.
    helper.startSend("ignored");
    EXPECT_EQ(helper.uri(), uri);

    ASSERT_TRUE(viewer.waitForMessages(2, kWaitMs));
    ASSERT_TRUE(pumpUntil([&] { return connectedSignals == 1; }));
    EXPECT_TRUE(helper.isConnected());
    // The wait above has confirmed two messages, so the indexes 0 and 1 are in range.
    const std::vector<websocket_peer::Message> messages = viewer.messages();
    EXPECT_EQ(messages[0].resource, "/view?name=" + computerName());
    dbg::DebuggerData first, second;
    ASSERT_TRUE(messages[0].binary && first.ParseFromString(messages[0].payload));
    ASSERT_TRUE(messages[1].binary && second.ParseFromString(messages[1].payload));
    EXPECT_EQ(first.type(), dbg::DDT_ENV);
    EXPECT_EQ(first.env().version(), "5.1.0");
    EXPECT_EQ(first.env().game_id(), "100026");
    EXPECT_GE(first.ts(), before);
    EXPECT_LE(first.ts(), time_ms());
    EXPECT_EQ(second.type(), dbg::DDT_INPUT);
    EXPECT_EQ(second.input().keyboard().key(), 65);
    bool loggedStart = false;
    // rfind with position 0 tests for a prefix only, since the measured time at the end of the
    // line differs from run to run.
    for (const std::string& line : log.takeMessages())
        loggedStart |=
            line.rfind("debug port start send " + uri + "?name=" + computerName() + " time cost: ", 0) == 0;
    EXPECT_TRUE(loggedStart);

    viewer.sendToAll("hello");
    ASSERT_TRUE(pumpUntil([&] { return !firstReceived().empty(); }));
    EXPECT_EQ(firstReceived(), "hello");

    // The viewer leaves: the flag clears and the queued slot stops the port,
    // so a new start is accepted and reaches the viewer again.
    viewer.closeAll();
    ASSERT_TRUE(pumpUntil([&] { return disconnectedSignals == 1; }));
    EXPECT_FALSE(helper.isConnected());
    // The disconnect count is raised on the port's thread and can be seen before the queued slot
    // has run here. This extra pass lets the slot stop the port before startSend is called again.
    QCoreApplication::processEvents();
    helper.startSend("again");
    ASSERT_TRUE(viewer.waitForAccepted(2, kWaitMs));
    // The counter is never reset, so 2 means the first connection plus this one.
    ASSERT_TRUE(pumpUntil([&] { return connectedSignals == 2; }));
    helper.stopSend();
    EXPECT_FALSE(helper.isConnected());
    helper.uninit();
    viewer.stop();
}

// Sends one record before startSend and two after it, then expects each kind alone in its own
// file: the environment in basic.dat, performance in perf.dat and input in input.dat.
TEST_F(DebugHelperTest, FileSinkConnectsAtOnceAndStoresEachRecordKind) {
    loadSettings("");
    DebugHelper helper;
    ASSERT_TRUE(helper.init());
    int connectedSignals = 0;
    QObject::connect(&helper, &DebugHelper::toDebugPortConnected, [&] { ++connectedSignals; });

    auto* env = new dbg::DebuggerEnvData;
    env->set_thread_id("42");
    helper.sendEnvData(env);
    helper.startSend("42");
    // No events are processed before this check, so a connection reported later through the event
    // loop would fail it.
    EXPECT_EQ(connectedSignals, 1);  // the file sink connects inside startSend
    EXPECT_TRUE(helper.isConnected());
    auto* perf = new dbg::DebuggerPerfData;
    perf->set_fps(60);
    helper.sendPerfData(perf);
    helper.sendInputData(keyRecord(13));
    helper.stopSend();
    helper.uninit();

    // The files are read only after stopSend and uninit, when the helper has finished with the
    // sink.
    const fs::path folder = sinkFolder("42");
    const auto basic = readSinkFile(folder / "basic.dat");
    const auto perfs = readSinkFile(folder / "perf.dat");
    const auto inputs = readSinkFile(folder / "input.dat");
    // The size checks are ASSERTs because reading element 0 of an empty vector would be undefined.
    ASSERT_EQ(basic.size(), 1u);
    EXPECT_EQ(basic[0].type(), dbg::DDT_ENV);
    EXPECT_EQ(basic[0].env().thread_id(), "42");
    ASSERT_EQ(perfs.size(), 1u);
    EXPECT_EQ(perfs[0].type(), dbg::DDT_PERF);
    EXPECT_EQ(perfs[0].perf().fps(), 60);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].type(), dbg::DDT_INPUT);
    EXPECT_EQ(inputs[0].input().keyboard().key(), 13);
}

// The process-wide helper with its log hook: lines before init and after
// uninit are dropped, lines in between reach the sink, and uninit is safe
// while other threads log.
TEST_F(DebugHelperTest, LogHookForwardsLinesOnlyWhileThePortExists) {
    loadSettings("");
    // The hook is a static function that is given no helper, so this test uses the shared instance
    // instead of a local one.
    DebugHelper* helper = DebugHelper::instance();
    report_set_log_hook(DebugHelper::debugLogHook);
    // The hook is already installed here but the port is not, which is the case where a line must
    // be dropped.
    report_log(REPORT_LOG_INFO, __FILE__, "DebugHelperTest", __LINE__, "before init");
    ASSERT_TRUE(helper->init());
    helper->startSend("hook");
    report_log(REPORT_LOG_WARNING, __FILE__, "DebugHelperTest", __LINE__, "line %d", 1);
    helper->stopSend();

    std::atomic<bool> stop{false};
    // The loggers start after stopSend and keep calling the hook in a tight loop, so uninit below
    // runs while calls are in progress. They hold a reference to stop and must be joined before it
    // goes out of scope.
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&stop] {
            while (!stop.load()) report_log(REPORT_LOG_INFO, __FILE__, "logger", __LINE__, "busy");
        });
    helper->uninit();
    report_log(REPORT_LOG_INFO, __FILE__, "DebugHelperTest", __LINE__, "after uninit");
    stop = true;
    for (std::thread& t : loggers) t.join();

    // Without this flag a missing or empty log.dat would pass, because the loop would check
    // nothing.
    bool found = false;
    for (const dbg::DebuggerData& record : readSinkFile(sinkFolder("hook") / "log.dat")) {
        EXPECT_EQ(record.type(), dbg::DDT_LOG);
        EXPECT_NE(record.log().content(), "before init");
        EXPECT_NE(record.log().content(), "after uninit");
        if (record.log().content() == "line 1") {
            found = true;
            EXPECT_EQ(record.log().level(), REPORT_LOG_WARNING);
            // __FILE__ may hold a whole path; the record must carry the bare file name.
            EXPECT_EQ(record.log().file(), "debug_helper_test.cpp");
            EXPECT_EQ(record.log().function(), "DebugHelperTest");
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
