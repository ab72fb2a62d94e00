// The test agent against the loopback harness: the real WebSocket client of
// corekit, the real upload calls, the real event window under Xvfb.

#include "morvacommon/autotest/test_auto.h"

#include "morvacommon/autotest/gamelinktest.pb.h"
#include "morvacommon/autotest/test_game_controller.h"
#include "morvacommon/autotest/test_keyboard.h"
#include "morvacommon/autotest/test_mouse.h"

#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "signkit/user.h"
#include "tests/peers/test_harness/test_harness.h"
#include "tests/support/log_capture.h"

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QUrl>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

namespace pb = cg::client::test;
using morva::platform::testing::TempTree;

// Upper limit in milliseconds for each single wait, both in pumpUntil and in the harness's own
// waits. It costs time only when something fails, because the waits end as soon as their condition
// holds.
constexpr int kWaitMs = 20000;

// Runs the main thread's event loop until done() holds, and returns false after kWaitMs. A plain
// blocking wait would not work: the agent queues received frames to the main thread, so they are
// handled only while this loop processes events. done() is tested before the deadline, so a
// condition that comes true during the last pass still counts.
bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Without WaitForMoreEvents this returns at once when nothing is pending, so the loop
        // polls. The 20 ms caps a pass that keeps finding events, so that done() and the deadline
        // are looked at again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The fill is needed because a QImage made from a size and a format starts with uninitialised
// pixels.
QImage filled(int w, int h, QColor colour) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(colour);
    return img;
}

// The test account as the agent sees it: records the codes it is given.
class FakeAccount : public cg::client::user::IUser {
public:
    bool reserved1() override { return false; }
    // Records the code before answering, so refused logins are counted too. A null code is stored
    // as "(null)" because a std::string must not be built from a null pointer.
    bool login(const char* code) override {
        codes.push_back(code ? code : "(null)");
        return accept;
    }
    bool reserved2(int, int) override { return false; }
    bool reserved3() override { return false; }
    void logout() override {}
    void cancel() override {}
    int accountType() override { return cg::client::user::USER_ACCOUNT_TEST; }
    const char* reservedString1() override { return ""; }
    const char* sessionKey() override { return ""; }
    const char* morvaToken() override { return ""; }
    const char* openId() override { return ""; }
    const char* userId() override { return ""; }
    const char* reservedString2() override { return ""; }
    const char* gender() override { return ""; }
    const char* headUrl() override { return ""; }
    const char* nickname() override { return ""; }
    void setApiBase(const char*) override {}
    void setCallback(cg::client::user::IUserCallback*) override {}
    void setAppName(const char*) override {}

    // One entry per login call, in call order; its size is the number of logins the agent tried.
    std::vector<std::string> codes;
    // The answer of the next login calls; a test sets it before it hands the agent a frame.
    bool accept = true;
};

// Serializes the message and puts the test protocol's 6-byte header (type and payload length) in
// front, giving the bytes a harness would send.
std::string frameOf(uint16_t type, const google::protobuf::MessageLite& message) {
    return pb::buildTestFrame(type, message.SerializeAsString());
}

// Each test gets a fresh harness, folder, account and set of counters. Settings, the loaded
// storage, the environment and the virtual devices belong to the process and carry over from one
// test to the next, so a test has to set what it relies on.
class TestAutoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The local log file (what the log upload sends) is on for the whole
        // run: the setting is read until the first line finds it.
        static TempTree logRoot;
        // Has to be set before the first log line, which is when the log file is looked for. The
        // tree is static so that the folder stays until the process ends, beyond any single test.
        setenv("TMPDIR", logRoot.root().c_str(), 1);
        logRoot.write("configvault.ini", "[log]\ndebugview = true\n");
        cg::sys::config::StorageFactory::load(logRoot.path("configvault.ini").c_str());
        report_log(REPORT_LOG_INFO, __FILE__, "TestAutoTest", __LINE__, "log file on");
        // The agent's event window needs a QApplication, so no test may build an agent before this
        // has succeeded.
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
    }

    void SetUp() override {
        // Comes first because the uri written below contains the port the harness is listening on.
        ASSERT_TRUE(harness.start());
        setenv("XDG_CONFIG_HOME", tree.path("config").c_str(), 1);
        writeStorage("[test]\nuri = " + harness.uri("/agent") + "\n[debug]\nauto = true\n");
        // A static local is initialised once, so init runs only in the first test of the process
        // and later tests just check its stored result. XDG_CONFIG_HOME is therefore set above it,
        // before that first call.
        static bool settingsReady = Settings::instance()->init("MorvaTest", "Agent");
        ASSERT_TRUE(settingsReady);
    }

    // Replaces the whole storage file and reloads it, so the log section is written again each
    // time to keep the log file on. A failed ASSERT leaves only this helper; the calling test goes
    // on.
    void writeStorage(const std::string& text) {
        tree.write("configvault.ini", "[log]\ndebugview = true\n" + text);
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(tree.path("configvault.ini").c_str()));
    }

    // Builds an agent that has no link yet and wires its signals to the fixture's counters. The
    // lambdas hold the fixture's this pointer, so the agent must be destroyed before the fixture;
    // the tests keep it in a local variable, which ensures that.
    std::unique_ptr<TestAuto> makeAgent() {
        TestAuto::Options options;
        options.account = [this] { return &account; };
        options.programFolder = tree.path("program");
        // The process id keeps the window title distinct between test processes running at the
        // same time.
        options.eventWindowTitle = "agent-test-" + std::to_string(getpid());
        auto agent = std::make_unique<TestAuto>(options);
        // Counted on the main thread, as the player's slots run: signals
        // from the link's thread arrive queued, after what the agent queued
        // before them (its own stop on a refused link).
        QObject* mainThread = agent.get();
        QObject::connect(agent.get(), &TestAuto::toExitApp, mainThread, [this] { ++exits; });
        QObject::connect(agent.get(), &TestAuto::toConnected, mainThread, [this] { ++connected; });
        QObject::connect(agent.get(), &TestAuto::toRequestStartGame, mainThread,
                         [this](QString id, QString cmd) { starts.emplace_back(id, cmd); });
        return agent;
    }

    // An agent on an open link to the harness.
    std::unique_ptr<TestAuto> connectedAgent() {
        auto agent = makeAgent();
        // EXPECT is used here because a gtest ASSERT returns without a value and so does not
        // compile in a function that returns one. A failed step therefore still hands an agent to
        // the test.
        EXPECT_TRUE(agent->connect());
        EXPECT_TRUE(pumpUntil([&] { return connected > 0; }));
        // The client may see the handshake's answer before the server has
        // counted the connection.
        EXPECT_TRUE(harness.waitForConnection(kWaitMs));
        return agent;
    }

    TempTree tree;
    test_harness::TestHarness harness;
    FakeAccount account;
    // Running total of toExitApp. It is not reset within a test, so later checks compare with the
    // sum so far, for example 2 after a second ending.
    int exits = 0;
    int connected = 0;
    // Game id and command of each start request, in the order emitted.
    std::vector<std::pair<QString, QString>> starts;
};

// The path keeps its query, a missing port becomes 80, and a uri with another scheme, user
// information or white space is refused as a whole. For the port, 99999 is accepted and 123456 is
// not.
TEST_F(TestAutoTest, UriOfTheSettingGivesHostPortAndQuery) {
    struct Case {
        const char* uri;
        bool ok;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"ws://h", true, "h", 80, ""},
        {"ws://h:9001/hall/a", true, "h", 9001, "/hall/a"},
        {"ws://h/p?x=1", true, "h", 80, "/p?x=1"},
        {"ws://h:99999", true, "h", 99999, ""},
        {"wss://h", false, "", 0, ""},
        {"ws://user@h", false, "", 0, ""},
        {"ws://h:123456", false, "", 0, ""},
        {"ws://h/a b", false, "", 0, ""},
        {"http://h", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        TestAuto::Uri uri;
        ASSERT_EQ(TestAuto::parseUri(c.uri, &uri), c.ok) << c.uri;
        // A refused uri promises nothing about the output, so its fields are compared only for
        // accepted ones.
        if (!c.ok) continue;
        EXPECT_EQ(uri.host, c.host) << c.uri;
        EXPECT_EQ(uri.port, c.port) << c.uri;
        EXPECT_EQ(uri.path, c.path) << c.uri;
    }
    EXPECT_EQ(TestAuto::connectTarget("", "PC1", ""), "?name=PC1&task=");
    // The query is appended to the path as it is, even when the path already has a "?". Encoding
    // the values keeps the "&" in "a&b c" (%26) from starting another parameter, and a space
    // becomes %20.
    EXPECT_EQ(TestAuto::connectTarget("/p?x=1", "my pc", "a&b c"), "/p?x=1?name=my%20pc&task=a%26b%20c");

    auto agent = makeAgent();
    // connect() reads the setting when it is called, so one agent can be tried with several uris.
    // These fail at once through the return value, without any signal.
    for (const char* bad : {"wss://127.0.0.1", "ws://u@127.0.0.1"}) {
        writeStorage(std::string("[test]\nuri = ") + bad + "\n");
        EXPECT_FALSE(agent->connect()) << bad;
    }
}

TEST_F(TestAutoTest, HarnessSeesTheEncodedQueryAndTheSenders) {
    writeStorage("[test]\nuri = " + harness.uri("/run?x=1") + "\n");
    auto agent = makeAgent();
    // Sets the task id. It must precede connect(), because the id travels in the request that
    // opens the link.
    agent->handleEventData(QStringLiteral("a&b c"));
    ASSERT_TRUE(agent->connect());
    ASSERT_TRUE(pumpUntil([&] { return connected > 0; }));
    // Built from the same source the agent uses, so the expected query holds on a machine of any
    // name.
    const std::string name =
        QUrl::toPercentEncoding(
            QString::fromUtf8(cg::client::env::InfoFactory::instance()->getComputerName()))
            .toStdString();
    // The agent's open comes with the server's answer; the harness records
    // the connection on its own thread, maybe later.
    ASSERT_TRUE(harness.waitForConnection(kWaitMs));
    ASSERT_EQ(harness.resources().size(), 1u);
    EXPECT_EQ(harness.resources()[0], "/run?x=1?name=" + name + "&task=a%26b%20c");
    EXPECT_EQ(agent->host(), "127.0.0.1");
    EXPECT_EQ(agent->port(), harness.port());

    EXPECT_TRUE(agent->sendClientStarted());
    EXPECT_TRUE(agent->sendLoginGetParams());
    EXPECT_TRUE(agent->sendLoginResultParams(true, "dev", "u1", "sess", "proc", ""));
    EXPECT_TRUE(agent->sendGameGetParams());
    EXPECT_TRUE(agent->sendGameBegined(true, "g1", "Game", "1.1.1.1", "2.2.2.2:3", "res", ""));
    EXPECT_TRUE(agent->sendGameShowed());
    EXPECT_TRUE(agent->sendGameEnded(30, true));
    EXPECT_TRUE(agent->sendClientExited());
    // Waiting for the last message is enough: one WebSocket delivers in order, so the seven sent
    // before it have arrived as well.
    ASSERT_TRUE(harness.waitForFrame(pb::MT_CLIENT_EXITED, kWaitMs));
    const std::vector<uint16_t> expected = {
        pb::MT_CLIENT_STARTED, pb::MT_LOGIN_GET_PARAMS, pb::MT_LOGIN_RESULT_PARAMS, pb::MT_GAME_GET_PARAMS,
        pb::MT_GAME_BEGINED,   pb::MT_GAME_SHOWED,      pb::MT_GAME_ENDED,          pb::MT_CLIENT_EXITED};
    EXPECT_EQ(harness.receivedTypes(), expected);
    const auto frames = harness.received();
    EXPECT_TRUE(frames[0].payload.empty()) << "ClientStarted is the bare 6-byte frame";
    pb::GameGetParams get;
    ASSERT_TRUE(get.ParseFromString(frames[3].payload));
    // The id in this request is the task id given through handleEventData, not a game id.
    EXPECT_EQ(get.id(), "a&b c");
    pb::GameEnded ended;
    ASSERT_TRUE(ended.ParseFromString(frames[6].payload));
    EXPECT_EQ(ended.frames(), 30);
    EXPECT_TRUE(ended.match());
    EXPECT_GT(ended.timestamp(), 0);
    // sendLoginResultParams keeps the process id it was given; the upload names its files after
    // it.
    EXPECT_EQ(agent->processId(), "proc");

    agent->stop();
    EXPECT_FALSE(agent->sendClientExited()) << "no link after stop";
}

TEST_F(TestAutoTest, FramesAreHandledWhenWholeInOrderAndOversizeEndsTheRun) {
    auto agent = connectedAgent();
    int keys = 0;
    std::vector<int> wheel;
    // The virtual devices are process-wide and outlive this test. With the agent as context
    // object, the connections end when it is destroyed, and the lambdas are not called later with
    // references to dead locals.
    QObject::connect(TestKeyboard::instance(), &TestKeyboard::toKey, agent.get(), [&](int, bool) { ++keys; });
    QObject::connect(TestMouse::instance(), &TestMouse::toWheel, agent.get(),
                     [&](int z) { wheel.push_back(z); });
    test_support::LogCapture log;

    // GameEnd: 6 bytes, handled at once.
    harness.sendRaw(std::string("\x01\x2D\x00\x00\x00\x00", 6));
    // The six bytes are the type 0x012D, high byte first, and a length of zero, so the frame is
    // complete without a payload. The explicit size 6 is needed because a string built from the
    // literal alone would stop at the first zero byte.
    ASSERT_TRUE(pumpUntil([&] { return exits == 1; }));

    // A frame split over two messages: nothing after the first part.
    pb::InputKeyboard key;
    key.set_key(65);
    key.set_pressed(true);
    const std::string keyFrame = frameOf(pb::MT_INPUT_KEYBOARD, key);
    // Seven bytes are the 6-byte header and the first payload byte, so the cut falls inside the
    // payload and the reader has to keep the part until the rest arrives.
    harness.sendRaw(keyFrame.substr(0, 7));
    harness.sendRaw(keyFrame.substr(7));
    ASSERT_TRUE(pumpUntil([&] { return keys == 1; }));

    // Two frames in one message, in order; an unknown type between them is
    // logged and skipped.
    pb::InputMouseWheel down, up;
    down.set_z(-1);
    up.set_z(2);
    // Three frames in one message check that the reader goes on after a complete frame, and that
    // it skips the unknown one by its announced length instead of losing its place.
    harness.sendRaw(frameOf(pb::MT_INPUT_MOUSEWHEEL, down) + pb::buildTestFrame(0xFFFE, "zz") +
                    frameOf(pb::MT_INPUT_MOUSEWHEEL, up));
    ASSERT_TRUE(pumpUntil([&] { return wheel.size() == 2; }));
    EXPECT_EQ(wheel, (std::vector<int>{-1, 2}));
    // The type is logged as a signed 16-bit number: 0xFFFE is 65534, and 65534 - 65536 = -2.
    EXPECT_EQ(log.count("unknown test protocol message type -2"), 1u);

    // 17 MiB announced: the link closes and the run ends, nothing buffered.
    harness.sendRaw(std::string("\x0B\xBA\x01\x10\x00\x00", 6));
    // The length bytes 01 10 00 00 read as 0x01100000 = 17825792, which is 17 * 1048576. The
    // announcement alone ends the run, as no payload is sent. The count is 2 because the GameEnd
    // frame above already gave one.
    ASSERT_TRUE(pumpUntil([&] { return exits == 2; }));
    EXPECT_TRUE(harness.waitForNoConnection(kWaitMs));
    // Can be checked without another wait: the agent queues its own stop before toExitApp reaches
    // the counter, so the client is already released.
    EXPECT_FALSE(agent->sendClientExited());
}

// handleFrame is called directly on the main thread, so no link is needed and the signals have
// arrived when it returns.
TEST_F(TestAutoTest, GameBeginUpdatesSettingsRunValuesAndCommand) {
    auto agent = makeAgent();
    setenv("MORVA_AGENT_GAME", "/opt/game/start --fast", 1);
    // The third case needs a name that is certainly unset, whatever environment the test was
    // started with.
    unsetenv("MORVA_AGENT_UNSET");
    test_support::LogCapture log;
    struct Case {
        const char* what;
        const char* proxy;
        double threshold;
        const char* cmd;
        const char* proxyIp;  // after the message
        int proxyPort;
        double thresholdAfter;
        const char* cmdAfter;
    };
    const Case cases[] = {
        {"proxy with one colon", "1.2.3.4:5", 1.5, "<MORVA_AGENT_GAME>", "1.2.3.4", 5, 0.99,
         "/opt/game/start --fast"},
        {"proxy with two colons", "a:b:c", 0, "x <MORVA_AGENT_GAME>", "1.2.3.4", 5, 0.99,
         "x <MORVA_AGENT_GAME>"},
        {"threshold 1 is kept", "", 1.0, "<MORVA_AGENT_UNSET>", "1.2.3.4", 5, 1.0, "<MORVA_AGENT_UNSET>"},
    };
    for (const Case& c : cases) {
        starts.clear();
        pb::GameBegin begin;
        begin.set_id("g7");
        begin.set_proxy(c.proxy);
        begin.set_threshold(c.threshold);
        begin.set_cmd(c.cmd);
        begin.set_duration(12);
        agent->handleFrame(pb::MT_GAME_BEGIN, begin.SerializeAsString());
        EXPECT_EQ(Settings::instance()->getProxyIp().toStdString(), c.proxyIp) << c.what;
        EXPECT_EQ(Settings::instance()->getProxyPort(), c.proxyPort) << c.what;
        EXPECT_DOUBLE_EQ(agent->threshold(), c.thresholdAfter) << c.what;
        // The duration is taken even in the rows whose threshold is refused; the two values are
        // judged separately.
        EXPECT_EQ(agent->duration(), 12) << c.what;
        ASSERT_EQ(starts.size(), 1u) << c.what;
        EXPECT_EQ(starts[0].first.toStdString(), "g7");
        EXPECT_EQ(starts[0].second.toStdString(), c.cmdAfter) << c.what;
    }
    // Once, from the third row: the first finds its variable, and the second is not a lone
    // placeholder, so nothing is looked up.
    EXPECT_EQ(log.count("TestAuto::parseGameBegin key MORVA_AGENT_UNSET not in environ"), 1u);
    EXPECT_EQ(TestAuto::expandCommand(QStringLiteral("<HOME>")).toStdString(), std::getenv("HOME"));
}

TEST_F(TestAutoTest, LoginCodeReachesTheTestAccountAndIsNeverLogged) {
    auto agent = makeAgent();
    test_support::LogCapture log;
    struct Case {
        std::string payload;
        bool accept;
        int exitsAfter;
        size_t logins;
    };
    pb::LoginParams empty, code;
    code.set_code("CODE-4711-SECRET");
    // The expected counts are running totals over the rows. The last payload announces a 5-byte
    // field (0A 05) but carries two bytes, so parsing fails and the account is not asked. Its "ab"
    // is a separate literal because a and b are hex digits and would otherwise be read as part of
    // the \x05 escape.
    const Case cases[] = {
        {empty.SerializeAsString(), true, 1, 0},  // empty code ends the player
        {code.SerializeAsString(), true, 1, 1},   // reaches the account
        {code.SerializeAsString(), false, 2, 2},  // the account refuses: ends the player
        {std::string("\x0A\x05"
                     "ab",
                     4),
         true, 3, 2},  // unreadable: ends the player
    };
    for (const Case& c : cases) {
        account.accept = c.accept;
        agent->handleFrame(pb::MT_LOGIN_PARAMS, c.payload);
        EXPECT_EQ(exits, c.exitsAfter);
        EXPECT_EQ(account.codes.size(), c.logins);
    }
    EXPECT_EQ(account.codes[0], "CODE-4711-SECRET");
    EXPECT_EQ(log.count("test get empty user id and session key"), 1u);
    EXPECT_EQ(log.count("test auth login failed"), 1u);
    // Searches for the beginning of the code only, so a shortened copy in the log would be found
    // too.
    EXPECT_EQ(log.count("CODE-4711"), 0u);
}

TEST_F(TestAutoTest, DevicesTakeTheInjectedInput) {
    auto agent = makeAgent();
    TestGameController* pads = TestGameController::instance();
    // The controllers are process-wide, so slot 2 is emptied first in case something else left it
    // plugged in.
    pads->unplug(2);
    pb::DevicePlugin plug;
    plug.set_index(2);
    agent->handleFrame(pb::MT_DEVICE_PLUGIN, plug.SerializeAsString());
    pb::InputGameController input;
    input.set_index(2);
    input.mutable_gc()->set_buttons(0x1F001);  // above 16 bits: the low ones stay
    input.mutable_gc()->set_lt(0x1FF);
    input.mutable_gc()->set_lx(-32768);
    // Only the low 16 bits are kept: 0x18000 becomes 0x8000, which is -32768 as a signed 16-bit
    // value. In the same way buttons 0x1F001 become 0xF001, and the trigger 0x1FF becomes 0xFF in
    // its 8 bits.
    input.mutable_gc()->set_ry(0x18000);
    agent->handleFrame(pb::MT_INPUT_GAMECONTROLLER, input.SerializeAsString());
    TestGameController::State state{};
    ASSERT_TRUE(pads->getState(2, &state));
    EXPECT_EQ(state.buttons, 0xF001);
    EXPECT_EQ(state.leftTrigger, 0xFF);
    EXPECT_EQ(state.thumbLX, -32768);
    EXPECT_EQ(state.thumbRY, -32768);
    pb::DeviceUnplug unplug;
    unplug.set_index(2);
    agent->handleFrame(pb::MT_DEVICE_UNPLUG, unplug.SerializeAsString());
    EXPECT_FALSE(pads->getState(2, &state));

    // One list for all three signals, so that the order between different kinds of input is
    // checked as well as the values.
    std::vector<std::string> seen;
    QObject::connect(TestMouse::instance(), &TestMouse::toKey, agent.get(), [&](int k, bool d) {
        seen.push_back("key " + std::to_string(k) + (d ? " down" : " up"));
    });
    QObject::connect(TestMouse::instance(), &TestMouse::toPos, agent.get(), [&](float x, float y) {
        seen.push_back("pos " + std::to_string(x) + " " + std::to_string(y));
    });
    QObject::connect(TestMouse::instance(), &TestMouse::toMove, agent.get(), [&](int x, int y) {
        seen.push_back("move " + std::to_string(x) + " " + std::to_string(y));
    });
    pb::InputMouseKey mk;
    mk.set_key(pb::MK_R);
    mk.set_pressed(true);
    pb::InputMousePos pos;
    // 0.25 and 0.5 are exact in binary floating point, so the texts compared below do not depend
    // on rounding.
    pos.set_x(0.25f);
    pos.set_y(0.5f);
    pb::InputMouseMove move;
    move.set_x(-3);
    move.set_y(4);
    agent->handleFrame(pb::MT_INPUT_MOUSEPOS, pos.SerializeAsString());
    agent->handleFrame(pb::MT_INPUT_MOUSEKEY, mk.SerializeAsString());
    agent->handleFrame(pb::MT_INPUT_MOUSEMOVE, move.SerializeAsString());
    agent->handleFrame(pb::MT_INPUT_STRING, std::string("\x0A\x01"
                                                        "a",
                                                        3));
    // The order is that of the handled frames. The string frame sent last adds no entry, so it
    // causes no mouse event.
    EXPECT_EQ(seen, (std::vector<std::string>{"pos 0.250000 0.500000", "key 2 down", "move -3 4"}));
}

TEST_F(TestAutoTest, UploadsTheLogThenThePictureToTheHarness) {
    auto agent = connectedAgent();
    tree.write("results/task-9.gif", "GIF89a-bytes");
    // Called for the process id it stores, which becomes the name of the uploaded files; the task
    // id set next names the local picture.
    agent->sendLoginResultParams(true, "d", "u", "s", "proc-1", "");
    agent->handleEventData(QStringLiteral("task-9"));

    // No result path: false after the log attempt.
    EXPECT_FALSE(agent->uploadResultFile());

    agent->setResultFilePath(tree.path("results"));
    const bool both = agent->uploadResultFile();
    const std::vector<test_harness::Upload> uploads = harness.uploads();
    // An empty name would mean that no log file is open, and then the log upload has nothing to
    // send.
    ASSERT_NE(std::string(report_file_path_name()), "");
    EXPECT_TRUE(both);
    // Three uploads from two calls: the first call sent its log and stopped for lack of a result
    // path, the second sent the log again and then the picture. Hence the picture is at index 2.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].path, "/upload/log");
    EXPECT_EQ(uploads[0].fileName, "proc-1.log");
    EXPECT_EQ(uploads[2].path, "/upload/pic");
    EXPECT_EQ(uploads[2].fileName, "proc-1.gif");
    EXPECT_EQ(uploads[2].content, "GIF89a-bytes");

    // A task id that leaves the result folder uploads no picture.
    agent->handleEventData(QStringLiteral("../task-9"));
    EXPECT_FALSE(agent->uploadResultFile());
}

TEST_F(TestAutoTest, ReferencePictureComesFromTheProgramFolderByGameId) {
    auto agent = makeAgent();
    test_support::LogCapture log;
    EXPECT_FALSE(agent->loadMatchingGraph());
    EXPECT_EQ(log.count("call loadMatchingGraph when gameid is empty"), 1u);
    agent->setGameId("g1", "Game");
    EXPECT_FALSE(agent->loadMatchingGraph()) << "no matching_graph folder";
    // Writing this file creates the folder; QImage::save does not create missing directories.
    tree.write("program/matching_graph/.keep", "");
    ASSERT_TRUE(
        filled(320, 200, Qt::white).save(QString::fromStdString(tree.path("program/matching_graph/g1.png"))));
    // A real, loadable picture one level above the folder. Without it the "../outside" case below
    // would fail merely because the file is missing, and would say nothing about the check of the
    // game id.
    ASSERT_TRUE(filled(8, 8, Qt::white).save(QString::fromStdString(tree.path("program/outside.png"))));
    EXPECT_EQ(agent->matchGraph(filled(64, 64, Qt::white)), 0) << "nothing loaded yet";
    ASSERT_TRUE(agent->loadMatchingGraph());
    EXPECT_EQ(log.count("loadMatchingGraph success: " + tree.path("program/matching_graph/g1.png")), 1u);
    // Reference and frame differ in size (320x200 and 1280x720) and can still be compared because
    // both are brought to kSide x kSide first.
    EXPECT_NEAR(agent->matchGraph(filled(1280, 720, Qt::white)), 1.0000151, 2e-7);
    agent->setGameId("../outside", "");
    EXPECT_FALSE(agent->loadMatchingGraph()) << "a game id names a file in the folder only";
    agent->setGameId("missing", "");
    EXPECT_FALSE(agent->loadMatchingGraph());
    EXPECT_NEAR(agent->matchGraph(filled(64, 64, Qt::white)), 1.0000151, 2e-7) << "the reference stays";
}

TEST_F(TestAutoTest, MatchGraphComparesWithTheReference) {
    auto agent = makeAgent();
    ASSERT_TRUE(agent->loadMatchingGraph(filled(1920, 1080, Qt::white)));
    // The single-precision norm falls short of the exact dot product.
    EXPECT_NEAR(agent->matchGraph(filled(1280, 720, Qt::white)), 1.0000151, 2e-7);
    // Black pixels are zero, so the product with any reference is zero. The result must be exactly
    // 0, also for a frame whose own norm is zero.
    EXPECT_EQ(agent->matchGraph(filled(1280, 720, Qt::black)), 0);

    // Left half white, right half black: against its mirror, no likeness.
    QImage half = filled(256, 256, Qt::black);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 128; ++x) half.setPixelColor(x, y, Qt::white);
    // Loading again replaces the white reference; the checks below compare with the half picture.
    ASSERT_TRUE(agent->loadMatchingGraph(half));
    EXPECT_NEAR(agent->matchGraph(half), 1.0, 1e-4);
    // mirrored(true, false) flips left and right, so the white halves no longer overlap and hardly
    // any pixel pair adds to the product.
    EXPECT_LT(agent->matchGraph(half.mirrored(true, false)), 0.05);
    EXPECT_FALSE(agent->loadMatchingGraph(QImage()));
}

TEST_F(TestAutoTest, RunValuesOutsideTheirRangeChangeNothing) {
    auto agent = makeAgent();
    EXPECT_EQ(agent->duration(), 0);
    EXPECT_DOUBLE_EQ(agent->threshold(), 0.99);
    agent->setRunValues(0, 1.5);
    EXPECT_EQ(agent->duration(), 0);
    EXPECT_DOUBLE_EQ(agent->threshold(), 0.99);
    agent->setRunValues(30, 1.0);
    EXPECT_EQ(agent->duration(), 30);
    EXPECT_DOUBLE_EQ(agent->threshold(), 1.0);
    // Zero is outside the threshold's range while 1.0 is inside it, and a duration must be above
    // 0. Refused values keep what was stored by the previous call; they do not bring back the
    // defaults.
    agent->setRunValues(-4, 0);
    EXPECT_EQ(agent->duration(), 30);
    EXPECT_DOUBLE_EQ(agent->threshold(), 1.0);
}

// Covers both ways a link can end without a frame: the peer closes an open one, and an open
// attempt finds no server. The same agent is used for both, so connect() has to work again after a
// closed link.
TEST_F(TestAutoTest, ClosedLinkOrFailedOpenEndsTheRun) {
    auto agent = connectedAgent();
    harness.closeAll();
    ASSERT_TRUE(pumpUntil([&] { return exits == 1; }));
    // The port is read before the harness stops, so that the next uri points to a place where
    // nothing is listening any more.
    const int port = harness.port();
    harness.stop();
    writeStorage("[test]\nuri = ws://127.0.0.1:" + std::to_string(port) + "\n");
    // True although the server is gone: the return value only says that the attempt was started.
    // The failure arrives later as toExitApp, which is the second one counted.
    ASSERT_TRUE(agent->connect());
    ASSERT_TRUE(pumpUntil([&] { return exits == 2; }));
}

}  // namespace
