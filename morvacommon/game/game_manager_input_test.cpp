// The input side of GameManager against a recording fake session and a small
// fake game window, on a private Xvfb (the clipboard is the X server's). The
// debug channel is the real DebugHelper with its file sink in a private
// temporary folder.

#include "morvacommon/game/game_manager.h"

#include "morvacommon/autotest/gamelinktest.pb.h"
#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/autotest/test_game_controller.h"
#include "morvacommon/game/game_manager_test_support.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "gamelink/base/file.h"
#include "gamelink/debug/xinput_gamepad.h"
#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/debug/debug_helper.h"
#include "morvacommon/game/game_status_notify.h"
#include "morvacommon/game/game_window_interface.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// Windows virtual-key codes, held as plain positive ints so that play() can negate one to mean its
// key-up.
constexpr int kShift = 0x10, kCtrl = 0x11, kAlt = 0x12;
constexpr int kF8 = 0x77, kF10 = 0x79, kF12 = 0x7B;

// Whole lines must be equal, so an expected log text has to be the complete message and not just
// part of it.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// Records every input call as one line of text. Controller calls come from
// the controller manager's poll thread while the test takes the lines.
class FakeProcess : public cg::client::game::IProcess {
public:
    // Starts as running so that most tests need no set-up; the controller tests lower it to check
    // what is held back before the game runs.
    int state = cg::client::game::kProcessStateGameRunning;
    // When false, sendKeyboardKey() reports failure and records nothing, which is how a test plays
    // a session that refuses a key.
    bool acceptKeys = true;
    std::string threadId = "thread-77";
    // Holds the bytes of the last clipboard call, because the recorded line gives just their
    // length.
    std::string clipboard;

    bool open(const char*, const char*, const char*, const char*, const char*, int, const char*, const char*,
              const char*, int, int, int, int, int, int, int, int, int, int, int,
              cg::client::game::ProcessCallback*, const char*, cg::client::error::ErrorHelper*) override {
        return true;
    }
    void close() override {}
    bool reconn() override { return true; }
    int getState() override { return state; }
    bool sendClose() override { return record("close"); }
    bool sendGameControllerPlugin(int index) override { return record("plugin " + std::to_string(index)); }
    bool sendGameControllerUnplug(int index) override { return record("unplug " + std::to_string(index)); }
    bool sendGameControllerState(int index, const XINPUT_GAMEPAD* s) override {
        std::ostringstream line;
        // The triggers are byte-sized, and a stream would print them as characters; the casts make
        // 250 come out as "250".
        line << "pad " << index << " " << s->wButtons << " " << int(s->bLeftTrigger) << " "
             << int(s->bRightTrigger) << " " << s->sThumbLX << " " << s->sThumbLY << " " << s->sThumbRX << " "
             << s->sThumbRY;
        return record(line.str());
    }
    // The line reads key, location, action, modifiers, with action 1 for down and 0 for up. The
    // unnamed first argument is not recorded.
    bool sendKeyboardKey(int, int key, int location, int action, int modifiers) override {
        if (!acceptKeys) return false;
        return record("key " + std::to_string(key) + " " + std::to_string(location) + " " +
                      std::to_string(action) + " " + std::to_string(modifiers));
    }
    bool sendClipboardData(const void* data, unsigned length) override {
        clipboard.assign(static_cast<const char*>(data), length);
        return record("clipboard " + std::to_string(length));
    }
    bool sendMouseKey(int, int button, int action, int x, int y, int w, int h) override {
        return record("mousekey " + join({button, action, x, y, w, h}));
    }
    bool sendMouseMove(int, int dx, int dy, int x, int y, int w, int h) override {
        return record("mousemove " + join({dx, dy, x, y, w, h}));
    }
    bool sendMousePos(int, int, int, int, int) override { return true; }
    bool sendMouseWheel(int, int delta, int x, int y, int w, int h) override {
        return record("wheel " + join({delta, x, y, w, h}));
    }
    bool sendFocusIn(int) override { return record("focusin"); }
    bool sendFocusOut(int) override { return record("focusout"); }
    bool sendImeText(int, const uint32_t* points, int count) override {
        // The code points are narrowed to int for join(); Unicode ends at 0x10FFFF, so each valid
        // one fits.
        std::vector<int> values(points, points + count);
        return record("ime " + join(values));
    }
    bool sendFrameInfo(frame_info_t*) override { return true; }
    bool sendGodSwitchGameVideo(uint16_t w, uint16_t h, uint16_t fps) override {
        return record("video " + join({w, h, fps}));
    }
    void onFrameRendered(frame_info_t*) override {}
    void setNetTestResult(int64_t, int64_t, int64_t) override {}
    void setAdaptiveVideo(bool on) override { record(on ? "adaptive on" : "adaptive off"); }
    bool sendMicrophoneEncodeData(const uint8_t*, unsigned length) override {
        return record("mic " + std::to_string(length));
    }
    // The pointer refers to the string's own buffer, so it stops being valid once threadId is
    // changed.
    const char* getThreadId() override { return threadId.c_str(); }
    void getPerfData(_perf_info_t*) override {}
    int getBitrate() override { return 0; }
    int getFps() override { return 0; }
    int getCpuUsage() override { return 0; }
    int getMemoryUsage() override { return 0; }
    int getHandleCount() override { return 0; }
    uint64_t getDroppedFrameCount() override { return 0; }
    int checkAdaptFrameRate(frame_info_t*) override { return 0; }

    // Swapping under the lock empties the record in one step, so each call returns what arrived
    // since the last one and no line from the poll thread is lost or seen twice.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(m_lock);
        out.swap(m_calls);
        return out;
    }

private:
    // Returns true so that a sender can record its call and report success in one statement.
    bool record(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(line);
        return true;
    }
    static std::string join(const std::vector<int>& values) {
        std::string out;
        // The separator goes in front of each value but the first: {3, -4} gives "3 -4" and an
        // empty list gives "".
        for (int v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
        return out;
    }

    std::mutex m_lock;  // guards m_calls
    std::vector<std::string> m_calls;
};

// The driver tests' window; the input side reads its unlock, layout and
// user-action counters.
using FakeWindow = game_testing::FakeGameWindow;

// Keeps the status callbacks as text in the order they came. There is no lock, so they have to run
// on the thread that reads the list.
class FakeStatusNotify : public IGameStatusNotify {
public:
    std::vector<std::string> calls;
    void GameStatusCallbackOnMainThread(int status, const cg::client::error::ErrorHelper&) override {
        calls.push_back("status " + std::to_string(status));
    }
    void MaintainStatusCallbackOnMainThread(MAINTAINSERVICE_GLOBAL_STATUS g, int64_t gOff, int64_t gOn,
                                            MAINTAINSERVICE_GAME_STATUS s, int64_t sOff,
                                            int64_t sOn) override {
        std::ostringstream line;
        // The two enums are streamed as their numbers, which is what the expected line in the
        // maintenance test spells out.
        line << "maintain " << g << " " << gOff << " " << gOn << " " << s << " " << sOff << " " << sOn;
        calls.push_back(line.str());
    }
};

// One process-wide temporary folder: the client core reads $TMPDIR once.
morva::platform::testing::TempTree* g_tmp = nullptr;

}  // namespace

// Friend of GameManager: puts the fake session, the first-frame flag and the
// hotkey row in place, as the session side does when a game starts.
class GameManagerInputTest : public ::testing::Test {
protected:
    // The order matters: TMPDIR is set before the client core first asks for it, and the
    // configuration is loaded before DebugHelper::instance() is first called. Either one done
    // later would be ignored for the rest of the process.
    static void SetUpTestSuite() {
        if (!g_tmp) {
            g_tmp = new morva::platform::testing::TempTree;
            setenv("TMPDIR", g_tmp->root().c_str(), 1);
            // This call makes the core read the variable now and shows that it took the private
            // folder; the returned path ends in a slash.
            ASSERT_EQ(std::string(file_tmp_path()), g_tmp->root() + "/");
        }
        // The debug settings are read once, when the helper is first built.
        const fs::path ini = g_tmp->path("configvault.ini");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before load() opens it. Without the environment variable the file is left
        // empty.
        std::ofstream(ini) << (std::getenv("MORVA_TEST_DEBUG_AUTO") ? "[debug]\nauto = true\n" : "");
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(ini.c_str()));
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
        ASSERT_TRUE(DebugHelper::instance()->init());
    }
    // The helper is shut down before the folder is deleted, because its file sink writes in there.
    static void TearDownTestSuite() {
        DebugHelper::instance()->uninit();
        delete g_tmp;
        g_tmp = nullptr;
    }

    void SetUp() override {
        log = std::make_unique<test_support::LogCapture>();
        manager = std::make_unique<GameManager>(&window);
    }
    // DebugHelper is shared by the whole process, so a channel left sending would carry over into
    // the next test. The session and the controller listener are both taken away before the
    // manager is destroyed, so the poll thread cannot call into a dead object.
    void TearDown() override {
        log.reset();
        if (DebugHelper::instance()->isConnected()) DebugHelper::instance()->stopSend();
        detach();
        releaseControllers();
        manager.reset();
    }

    void attach() {
        // The exclusive side of the lock waits for anyone who holds the shared side, such as a
        // sender on another thread, before the pointer changes. The fixture still owns the
        // session.
        std::unique_lock<std::shared_mutex> lock(manager->processLock);
        manager->process = &session;
    }
    void detach() {
        std::unique_lock<std::shared_mutex> lock(manager->processLock);
        manager->process = nullptr;
    }
    void setFirstFrame(bool shown) { manager->firstFrameShown.store(shown); }
    // The game id picks the hotkey row: 100026 has a row of its own, while 1 gets the default one.
    void enableHotkeys(int gameId) { ASSERT_TRUE(manager->shortcuts.init(gameId, manager.get())); }
    void disableHotkeys() { manager->shortcuts.clear(); }
    // Returns a copy and does not check the key, so callers must pass 0 to 255.
    GameManager::KeyState keyState(int key) { return manager->keyStates[key]; }
    bool plugged(int index) { return manager->controllerPlugged[index].load(); }
    bool dumpRequested() { return manager->dumpNextFrame.load(); }
    void setStatusNotify(IGameStatusNotify* notify) { manager->statusNotify = notify; }
    void initControllers() { manager->initGameController(); }
    // What stopGame undoes of initGameController.
    void releaseControllers() {
        // The early return makes a second call harmless: the injection test releases the
        // controllers itself and TearDown() does it again. The listener goes first, then the
        // manager is closed.
        if (!manager->controllerManager) return;
        manager->controllerManager->removeListener(manager.get());
        manager->controllerManager->close();
        manager->controllerManager = nullptr;
    }
    cg::client::device::IGameControllerManager* controllerManager() { return manager->controllerManager; }
    void connectTestDevices() { manager->connectTestDevices(); }
    XInputSetStateFn vibrationEntry() { return manager->xinputSetState.load(); }

    // Key events: a positive code is a key-down, a negative one the key-up.
    void play(const std::vector<int>& events) {
        // Example: {kCtrl, kF12, -kF12} sends 17 down, 123 down, 123 up. Code 0 has no sign and
        // would go out as a key-up, so the range test calls SendKeyboardKey() directly.
        for (int e : events) manager->SendKeyboardKey(e > 0 ? e : -e, 0, e > 0 ? 1 : 0, 0);
    }

    // Members are destroyed in reverse order, so the session and the window, to which the manager
    // holds plain pointers, outlive it.
    FakeProcess session;
    FakeWindow window;
    std::unique_ptr<test_support::LogCapture> log;
    std::unique_ptr<GameManager> manager;
};

// A key is stored even while sending is held back, so one pressed during loading can still be
// released later.
TEST_F(GameManagerInputTest, KeyBeforeTheFirstFrameIsRememberedButNotSent) {
    attach();
    manager->SendKeyboardKey(0x41, 1, 1, 2);
    manager->SendFocusOut();  // gated as well
    EXPECT_TRUE(session.take().empty());
    const GameManager::KeyState entry = keyState(0x41);
    EXPECT_TRUE(entry.valid);
    EXPECT_EQ(entry.action, 1);

    // After the first frame, losing focus releases it with its location and lock bits.
    setFirstFrame(true);
    manager->SendFocusOut();
    // 0x41 is 65. Location 1 and modifiers 2 come from the stored key-down, and just the action is
    // changed to 0. The log pads the code to three digits.
    EXPECT_EQ(session.take(), (std::vector<std::string>{"key 65 1 0 2", "focusout"}));
    EXPECT_TRUE(contains(log->takeMessages(), "send cache key 065 up"));
}

TEST_F(GameManagerInputTest, FocusOutReleasesHeldKeysInAscendingOrderThenTellsTheSession) {
    attach();
    setFirstFrame(true);
    manager->SendKeyboardKey(0x51, 0, 1, 1);
    manager->SendKeyboardKey(0x10, 2, 1, 0);
    manager->SendKeyboardKey(0x41, 0, 1, 0);
    manager->SendKeyboardKey(0x41, 0, 0, 0);  // released already
    manager->SendKeyboardKey(0x25, 3, 1, 2);
    // Drops the five key events above, so that the next check sees the focus loss alone.
    session.take();

    manager->SendFocusOut();
    // The presses came as 81, 16, 65, 37, but the releases follow the key code: 16, 37, 81. 65 is
    // missing because its own key-up was stored over the key-down.
    EXPECT_EQ(session.take(),
              (std::vector<std::string>{"key 16 2 0 0", "key 37 3 0 2", "key 81 0 0 1", "focusout"}));
    // The releases were stored: a second focus loss only tells the session.
    manager->SendFocusOut();
    EXPECT_EQ(session.take(), (std::vector<std::string>{"focusout"}));
    manager->SendFocusIn();
    EXPECT_EQ(session.take(), (std::vector<std::string>{"focusin"}));
}

TEST_F(GameManagerInputTest, KeyCodesOutsideTheTableAreRefused) {
    attach();
    setFirstFrame(true);
    struct Case {
        int key;
        const char* sent;    // null: refused
        const char* logged;  // null: no line expected
    };
    // The table has 256 entries, so 0 and 255 are the outer codes that pass, and 256 and -1 the
    // nearest that fail. The last case is the smallest int, written as a subtraction because
    // 2147483648 does not fit in an int.
    const Case cases[] = {
        {0, "key 0 0 1 0", nullptr},
        {255, "key 255 0 1 0", nullptr},
        {256, nullptr, "key is 256 bigger than 255"},
        {-1, nullptr, "key is -1 less than 0"},
        {-2147483647 - 1, nullptr, "key is -2147483648 less than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        manager->SendKeyboardKey(c.key, 0, 1, 0);
        const std::vector<std::string> calls = session.take();
        if (c.sent) {
            EXPECT_EQ(calls, (std::vector<std::string>{c.sent}));
            // Looked up just for accepted codes, since a refused one would index outside the
            // table.
            EXPECT_TRUE(keyState(c.key).valid);
        } else {
            EXPECT_TRUE(calls.empty());
        }
        if (c.logged) {
            EXPECT_TRUE(contains(log->takeMessages(), c.logged));
        }
    }
}

TEST_F(GameManagerInputTest, KeyTheSessionRefusesIsNeitherStoredNorSeenByTheHotkeys) {
    attach();
    setFirstFrame(true);
    enableHotkeys(1);
    session.acceptKeys = false;
    play({0x41, kF12, -kF12});
    EXPECT_FALSE(keyState(0x41).valid);
    // The press and release of F12 did not get past the refusing session, so the hotkeys had
    // nothing to match.
    EXPECT_EQ(window.unlocks, 0);
    manager->SendFocusOut();
    // A key wrongly stored as held would show up here as a release in front of "focusout".
    EXPECT_EQ(session.take(), (std::vector<std::string>{"focusout"}));

    // Without a session nothing is stored either.
    detach();
    session.acceptKeys = true;
    play({0x42});
    EXPECT_FALSE(keyState(0x42).valid);
}

TEST_F(GameManagerInputTest, HotkeysFireThroughTheKeyPath) {
    attach();
    setFirstFrame(true);

    enableHotkeys(100026);
    // In this game's row F12 alone does not unlock; the next line adds CTRL and does. The count
    // then rises by one for the whole press and release.
    play({kF12, -kF12});
    EXPECT_EQ(window.unlocks, 0);
    play({kCtrl, kF12, -kF12, -kCtrl});
    EXPECT_EQ(window.unlocks, 1);

    // Default row: debug sending toggles once per release of F8 with all three
    // modifiers held, and starts with the session's thread id.
    disableHotkeys();
    enableHotkeys(1);
    DebugHelper* debug = DebugHelper::instance();
    ASSERT_FALSE(debug->isConnected());
    // The three modifiers are left down on purpose. The next F8 press therefore matches again and
    // switches sending off.
    play({kCtrl, kAlt, kShift, kF8, -kF8});
    EXPECT_TRUE(debug->isConnected());
    // The folder exists as soon as sending starts, and its last part is the fake session's thread
    // id.
    EXPECT_TRUE(fs::is_directory(fs::path(g_tmp->root()) / "norvane/morva/client/debug" /
                                 cg::client::env::InfoFactory::instance()->getProcessId() / "thread-77"));
    play({kF8, -kF8});
    EXPECT_FALSE(debug->isConnected());
    play({-kShift, kF8, -kF8});  // SHIFT released: no match
    EXPECT_FALSE(debug->isConnected());
    // Lets go of the remaining modifiers so that the F10 combination starts with no key held.
    play({-kAlt, -kCtrl});

    EXPECT_FALSE(dumpRequested());
    play({kCtrl, kAlt, kF10, -kF10, -kAlt, -kCtrl});
    EXPECT_TRUE(dumpRequested());

    // Without a session the debug hotkey does nothing.
    detach();
    // Called directly because without a session a key event would be dropped before it reached the
    // hotkeys.
    manager->onToggleDebugSend();
    EXPECT_FALSE(debug->isConnected());
}

// Run alone, with "debug:auto" on (see CMakeLists.txt).
TEST_F(GameManagerInputTest, AutomaticDebugModeIgnoresTheHotkey) {
    // SetUpTestSuite() looks at the same variable when it writes the configuration. The helper
    // reads its settings once, so one process can test automatic mode or the hotkeys, but not
    // both.
    if (!std::getenv("MORVA_TEST_DEBUG_AUTO")) GTEST_SKIP() << "needs a process with debug:auto set";
    ASSERT_TRUE(DebugHelper::instance()->isAuto());
    attach();
    setFirstFrame(true);
    enableHotkeys(1);
    play({kCtrl, kAlt, kShift, kF8, -kF8});
    manager->onToggleDebugSend();
    EXPECT_FALSE(DebugHelper::instance()->isConnected());
}

TEST_F(GameManagerInputTest, ControllersReachTheSessionOnlyOnceTheGameRuns) {
    using cg::client::device::state;
    attach();
    session.state = cg::client::game::kProcessStateCapability;  // 13: not begun
    // 0x1001 prints as 4097. The left stick is at both ends of the 16-bit range and the right one
    // has a small value of each sign, so a lost sign or a swapped axis would show.
    const state pad{0x1001, 10, 250, -32768, 32767, 5, -5};

    manager->onGameControllerPlugin(1);
    manager->onGameControllerState(1, &pad);
    // Before the game runs, the plug-in leaves its flag set but sends nothing, and the state is
    // dropped without counting as a user action.
    EXPECT_TRUE(session.take().empty());
    EXPECT_TRUE(plugged(1));  // announced later by the begin notice
    EXPECT_EQ(window.userActions, 0);

    session.state = cg::client::game::kProcessStateGameRunning;
    manager->onGameControllerState(1, &pad);
    manager->onGameControllerState(2, &pad);  // first sign of controller 2
    // Controller 1 was already flagged, so just its state goes out. Controller 2 was not, so its
    // first state is preceded by a plug-in.
    EXPECT_EQ(session.take(), (std::vector<std::string>{"pad 1 4097 10 250 -32768 32767 5 -5", "plugin 2",
                                                        "pad 2 4097 10 250 -32768 32767 5 -5"}));
    // One count for each of the two states that were sent.
    EXPECT_EQ(window.userActions, 2);
    manager->onGameControllerUnplug(2);
    manager->onGameControllerPlugin(3);
    EXPECT_EQ(session.take(), (std::vector<std::string>{"unplug 2", "plugin 3"}));
    EXPECT_FALSE(plugged(2));

    // Indices outside 0-3 are refused.
    for (int index : {-1, 4, 1000}) {
        SCOPED_TRACE(index);
        manager->onGameControllerPlugin(index);
        manager->onGameControllerState(index, &pad);
        manager->onGameControllerUnplug(index);
        // The index also selects an entry in the array of plugged flags, so all three callbacks
        // have to refuse it before using it.
        EXPECT_TRUE(session.take().empty());
    }

    // Without a session the unplug leaves the flag.
    detach();
    manager->onGameControllerUnplug(3);
    EXPECT_TRUE(plugged(3));
}

TEST_F(GameManagerInputTest, ControllersComeFromTheClientCoreManagerWithItsVibrationPath) {
    EXPECT_EQ(vibrationEntry(), nullptr);
    initControllers();
    cg::client::device::IGameControllerManager* first = controllerManager();
    ASSERT_EQ(first, cg::client::device::GameControllerManagerFactory::instance());
    initControllers();  // once per driver
    EXPECT_EQ(controllerManager(), first);
    XInputSetStateFn entry = vibrationEntry();
    ASSERT_NE(entry, nullptr);
    XINPUT_VIBRATION speeds{30000, 100};
    // XInput reports success as 0. Index 4 is past the last controller, and a null vibration
    // pointer is an error as well.
    EXPECT_EQ(entry(0, &speeds), 0u);
    EXPECT_NE(entry(4, &speeds), 0u);
    EXPECT_NE(entry(0, nullptr), 0u);
}

// What the harness injects through the test agent reaches the session
// through the same senders as the window's input, in the order it came; the
// virtual controllers come through the controller manager's poll.
TEST_F(GameManagerInputTest, InjectedInputReachesTheSessionInOrder) {
    connectTestDevices();  // no agent: nothing connected
    TestAuto::Options options;
    // The process id keeps the title distinct when several runs share a machine.
    options.eventWindowTitle = "game-manager-input-test-" + std::to_string(getpid());
    TestAuto agent(options);
    // argv takes writable char pointers, so the name is an array and not a literal, and the list
    // ends with a null as main()'s does.
    static char name[] = "game_manager_input_test";
    char* argv[] = {name, nullptr};
    agent.start(1, argv);  // no "test:uri": no link, but the run is the agent's
    ASSERT_EQ(TestAuto::active(), &agent);
    connectTestDevices();
    connectTestDevices();  // once per driver
    attach();
    setFirstFrame(true);
    namespace pb = cg::client::test;
    pb::InputKeyboard key;
    key.set_key(65);
    key.set_pressed(true);
    pb::InputMousePos pos;
    // Positions are fractions of the picture, which is treated as 10000 by 10000: 0.5 and 0.25
    // become 5000 and 2500.
    pos.set_x(0.5f);
    pos.set_y(0.25f);
    pb::InputMouseKey button;
    button.set_key(pb::MK_L);
    button.set_pressed(true);
    pb::InputMouseMove move;
    move.set_x(-3);
    move.set_y(4);
    pb::InputMouseWheel wheel;
    wheel.set_z(-1);
    agent.handleFrame(pb::MT_INPUT_KEYBOARD, key.SerializeAsString());
    agent.handleFrame(pb::MT_INPUT_MOUSEPOS, pos.SerializeAsString());
    agent.handleFrame(pb::MT_INPUT_MOUSEKEY, button.SerializeAsString());
    agent.handleFrame(pb::MT_INPUT_MOUSEMOVE, move.SerializeAsString());
    agent.handleFrame(pb::MT_INPUT_MOUSEWHEEL, wheel.SerializeAsString());
    pos.set_x(2.0f);  // outside the picture: its edge
    agent.handleFrame(pb::MT_INPUT_MOUSEPOS, pos.SerializeAsString());
    // The first delta, 0 and -2500, fits a pointer that starts in the centre at 5000, 5000. The
    // relative move passes its -3 and 4 on but leaves the position alone. The x of 2.0 is held at
    // 9999, the last column, so its delta is 9999 - 5000 = 4999.
    EXPECT_EQ(session.take(),
              (std::vector<std::string>{
                  "key 65 0 1 0", "mousemove 0 -2500 5000 2500 10000 10000",
                  "mousekey 1 1 5000 2500 10000 10000", "mousemove -3 4 5000 2500 10000 10000",
                  "wheel -1 5000 2500 10000 10000", "mousemove 4999 0 9999 2500 10000 10000"}));

    // A virtual controller, plugged and moved by the harness, comes through
    // the controller manager once the game runs.
    session.state = cg::client::game::kProcessStateGameRunning;
    // The test controller is one shared instance, so slot 1 is emptied first and the plug-in below
    // is seen as a change whatever ran before.
    TestGameController::instance()->unplug(1);
    initControllers();
    pb::DevicePlugin plug;
    plug.set_index(1);
    agent.handleFrame(pb::MT_DEVICE_PLUGIN, plug.SerializeAsString());
    pb::InputGameController pad;
    pad.set_index(1);
    pad.mutable_gc()->set_buttons(pb::GC_A);
    pad.mutable_gc()->set_lx(-7);
    agent.handleFrame(pb::MT_INPUT_GAMECONTROLLER, pad.SerializeAsString());
    std::vector<std::string> seen;
    // The controller lines arrive from the poll thread at some later moment. The 30 seconds are
    // just a limit; the loop ends as soon as the expected state is seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // take() empties the record, so the lines of each round are gathered in one list.
        for (std::string& line : session.take()) seen.push_back(std::move(line));
        if (std::find(seen.begin(), seen.end(), "pad 1 4096 0 0 -7 0 0 0") != seen.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The exact list also shows that the plug-in came before the state and that no other state was
    // sent. GC_A arrives as 4096, the XInput bit 0x1000. After a timeout this check fails and
    // prints what did arrive.
    EXPECT_EQ(seen, (std::vector<std::string>{"plugin 1", "pad 1 4096 0 0 -7 0 0 0"}));
    pb::DeviceUnplug unplug;
    unplug.set_index(1);
    agent.handleFrame(pb::MT_DEVICE_UNPLUG, unplug.SerializeAsString());
    // Done here and not left to TearDown(), so that polling is closed while the agent, a local of
    // this test, still exists.
    releaseControllers();
    detach();
}

TEST_F(GameManagerInputTest, ClipboardTextIsSentOnlyAfterTheFirstFrame) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    ASSERT_NE(clipboard, nullptr);
    attach();

    // The accented letter takes two bytes in UTF-8, so these 19 characters make the 20 bytes
    // expected below. A length counted in characters would cut off the end.
    clipboard->setText(QString::fromUtf8("mot de passe: h\xc3\xa9las"));
    manager->SendClipboardData();
    EXPECT_TRUE(session.take().empty());

    setFirstFrame(true);
    manager->SendClipboardData();
    EXPECT_EQ(session.take(), (std::vector<std::string>{"clipboard 20"}));
    EXPECT_EQ(session.clipboard, "mot de passe: h\xc3\xa9las");
    // The clipboard may hold a password, so its text must not be written to the log, not even in
    // part.
    for (const std::string& line : log->takeMessages())
        EXPECT_EQ(line.find("passe"), std::string::npos) << line;

    // An empty clipboard sends nothing at all, rather than a message of length 0.
    clipboard->setText(QString());
    manager->SendClipboardData();
    EXPECT_TRUE(session.take().empty());
}

TEST_F(GameManagerInputTest, MouseAndOtherSendersPassTheirValuesThrough) {
    attach();
    manager->SendMouseKey(1, 1, 10, 20, 800, 600);
    manager->SendMouseWheel(-120, 10, 20, 800, 600);
    manager->SendMouseMove(3, -4, 10, 20, 800, 600);
    EXPECT_TRUE(session.take().empty());  // gated

    setFirstFrame(true);
    manager->SendMouseKey(1, 1, 10, 20, 800, 600);
    manager->SendMouseWheel(-120, 10, 20, 800, 600);
    manager->SendMouseMove(3, -4, 10, 20, 800, 600);
    // QString stores the emoji as two 16-bit halves. They have to be joined again into the single
    // code point 128512 (0x1F600), so three units become two numbers.
    manager->sendImeText(QString::fromUtf8("a\xf0\x9f\x98\x80"));  // one code point beyond 16 bits
    EXPECT_TRUE(manager->sendGodSwitchGameVideo(1920, 1080, 60));
    manager->SetAdaptiveVideo(true);
    const uint8_t packet[16] = {};
    manager->SendMicrophoneData(packet, 16);
    // The session takes an unsigned length, where -1 would turn into a huge size. The expected
    // list holds just "mic 16", so the negative length is dropped before that.
    manager->SendMicrophoneData(packet, -1);
    EXPECT_EQ(session.take(),
              (std::vector<std::string>{"mousekey 1 1 10 20 800 600", "wheel -120 10 20 800 600",
                                        "mousemove 3 -4 10 20 800 600", "ime 97 128512", "video 1920 1080 60",
                                        "adaptive on", "mic 16"}));
    EXPECT_TRUE(contains(log->takeMessages(),
                         "send change video parameter request: width:1920, height:1080, fps:60"));

    detach();
    manager->sendImeText("x");
    // The IME sender returns nothing to check, but the video sender reports the missing session
    // both by its result and in the log.
    EXPECT_FALSE(manager->sendGodSwitchGameVideo(1280, 720, 30));
    EXPECT_TRUE(contains(log->takeMessages(), "Invlalid game process"));
}

TEST_F(GameManagerInputTest, UserCloseIdleAndMaintenanceEndTheSessionWithTheirStatus) {
    FakeStatusNotify notify;
    setStatusNotify(&notify);
    std::vector<std::string> posted;
    // A direct connection runs the lambda inside the emit, so the list is filled when each Notify
    // call returns and no event loop is needed.
    QObject::connect(
        manager.get(), &GameManager::toNotifyGameStatusOnMainThread, manager.get(),
        [&](int id, cg::client::error::ErrorHelper e) {
            // The order is status id, module, code, sub-code, message, so closing the window reads
            // "1 7 60407 0" followed by the text.
            posted.push_back(std::to_string(id) + " " + std::to_string(e.module) + " " +
                             std::to_string(e.code) + " " + std::to_string(e.subCode) + " " + e.msg);
        },
        Qt::DirectConnection);

    // Without a session: no status.
    manager->NotifyUserCloseWindow();
    manager->NotifyUserIdle();
    manager->NotifyMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS_MAINTAIN, 1, 2,
                                  MAINTAINSERVICE_GAME_STATUS_NORMAL, 3, 4);
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(notify.calls.empty());

    attach();
    manager->NotifyUserCloseWindow();
    manager->NotifyUserIdle();
    manager->NotifyMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS_MAINTAIN, 1700000000000LL, 1700000360000LL,
                                  MAINTAINSERVICE_GAME_STATUS_PLANNED, 3, 4);
    // Each of the three notices closes the session. The first two report through the signal, while
    // maintenance goes straight to the notify interface and adds nothing to the posted list.
    EXPECT_EQ(session.take(), (std::vector<std::string>{"close", "close", "close"}));
    EXPECT_EQ(posted, (std::vector<std::string>{"1 7 60407 0 user close game window manually.",
                                                "11 7 60408 0 user long time no act."}));
    // 2 and 3 are the numeric values of the MAINTAIN and PLANNED enumerators; the times pass
    // through unchanged.
    EXPECT_EQ(notify.calls, (std::vector<std::string>{"maintain 2 1700000000000 1700000360000 3 3 4"}));
}
