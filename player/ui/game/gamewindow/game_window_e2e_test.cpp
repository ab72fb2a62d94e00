// The player's game window and the session driver together, end to end:
// under a private Xvfb, GameManager runs the real client-core session in the
// real GameWindow against the loopback testbed (the fake relay proxy and
// the fake game server with its side of the handshake, streaming its H.264
// test pattern). Keys and mouse buttons typed through XTest must reach the
// game server decrypted and in the order typed, and a close request from
// the window system must go through the exit dialog and end the session.

#include "player/ui/game/gamewindow/game_window.h"

#include "morvacommon/game/game_manager.h"
#include "morvacommon/game/game_manager_services.h"
#include "morvacommon/game/game_manager_test_support.h"
#include "morvacommon/game/game_manager_testbed_test_support.h"
#include "player/ui/game/exit_dialog/game_window_exit_dialog.h"
#include "player/ui/game/render/custom_window.h"
#include "player/ui/game/render/render_test_support.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QX11Info>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gamelink/user/user_internal.h"
#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"

namespace {

using namespace game_testing;

// Client frame kinds and the fields of their decrypted payloads.
constexpr uint32_t kKeyboardFrame = 1;
constexpr uint32_t kMouseFrame = 2;
constexpr uint32_t kControlFrame = 3;
constexpr int kControlClose = 4;
constexpr uint8_t kMouseDown = 2, kMouseUp = 3;

// A second connection to the test's X server, as another client would type.
class XInput {
public:
    XInput() : m_display(XOpenDisplay(std::getenv("DISPLAY"))) {
        // Keys are pressed and released at once; the server's repeat must
        // never add presses of its own on a slow run.
        if (m_display) XAutoRepeatOff(m_display);
    }
    ~XInput() {
        if (m_display) XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, sym), down ? True : False, CurrentTime);
        XSync(m_display, False);
    }
    void button(unsigned button, bool down) {
        XTestFakeButtonEvent(m_display, button, down ? True : False, CurrentTime);
        XSync(m_display, False);
    }
    void moveTo(QPoint p) {
        XTestFakeMotionEvent(m_display, -1, p.x(), p.y(), CurrentTime);
        XSync(m_display, False);
    }
    // What a window manager sends when the player closes the window.
    void requestClose(WId window) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = static_cast<Window>(window);
        e.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, static_cast<Window>(window), False, NoEventMask, &e);
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

// One input event as the game server decoded it.
struct Seen {
    std::string what;  // "key" or "button"
    int code;          // virtual key, or the wire's mouse button
    bool down;
    int location;  // keys only
    bool operator==(const Seen& o) const {
        return what == o.what && code == o.code && down == o.down && location == o.location;
    }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.what << " " << s.code << (s.down ? " down" : " up") << " @" << s.location;
}

int u16(const game_server::Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }

class GameWindowEndToEnd : public TestbedGameFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(render_testing::startGui());
        startTestbed();
        if (HasFatalFailure()) return;
        window = std::make_unique<GameWindow>();
        manager = std::make_unique<GameManager>(window.get());
    }
    void TearDown() override {
        stopGame();
        window.reset();
        stopTestbed();
    }

    // The keyboard and mouse-button frames the server decrypted, in order.
    std::vector<Seen> inputSeen() {
        std::vector<Seen> out;
        for (const game_server::ClientFrame& f : server.frames()) {
            if (f.type == kKeyboardFrame) {
                EXPECT_TRUE(f.encrypted) << "keyboard frames go encrypted";
                if (f.plain.size() < 10) {
                    ADD_FAILURE() << "short keyboard frame";
                    continue;
                }
                out.push_back({"key", u16(f.plain, 6), u16(f.plain, 4) == 1, u16(f.plain, 8)});
            } else if (f.type == kMouseFrame) {
                EXPECT_TRUE(f.encrypted) << "mouse frames go encrypted";
                if (f.plain.size() < 6) {
                    ADD_FAILURE() << "short mouse frame";
                    continue;
                }
                const uint8_t event = f.plain[4];
                if (event != kMouseDown && event != kMouseUp) continue;  // moves and wheel
                out.push_back({"button", f.plain[5], event == kMouseDown, 0});
            }
        }
        return out;
    }

    std::unique_ptr<GameWindow> window;
};

TEST_F(GameWindowEndToEnd, TypedInputReachesTheServerAndTheExitDialogEndsTheSession) {
    ASSERT_TRUE(startGame(proxy.port())) << error.msg;
    ASSERT_TRUE(manager->showGameWindow());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kWaitMs));
    ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));

    // The test pattern, paced at 60 fps, for longer than any slow run needs.
    streamer = std::make_unique<game_server::MediaStreamer>(server);
    game_server::MediaStreamConfig config;
    config.frames = 60 * 120;
    config.idrInterval = 60;
    ASSERT_TRUE(streamer->start(config));
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame)) << "no first frame in the game window";
    EXPECT_EQ(status.ids(), std::vector<int>{kGameStatusFirstFrame});
    ASSERT_NE(window->renderWidget()->render(), nullptr) << "the first frame made the renderer";

    // The game holds the pointer and its in-game frame, lying over the
    // picture, has the keyboard.
    ASSERT_TRUE(pumpUntil([&] { return window->cursorLocked(); }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window->customWindow(), kWaitMs));
    ASSERT_TRUE(inputSeen().empty()) << "nothing typed yet";

    XInput x;
    ASSERT_TRUE(x.ok());
    // The pointer over the middle of the picture, where nothing of the
    // in-game frame lies.
    const QPoint middle = window->renderWidget()->mapToGlobal(window->renderWidget()->rect().center());
    x.moveTo(middle);
    ASSERT_TRUE(pumpUntil([&] { return QCursor::pos() == middle; }));
    // A desktop's window manager keeps the in-game frame (a tool window of
    // the game window) above it; this bare Xvfb has none, so the test
    // stacks it, and syncs before typing so the server has restacked.
    window->customWindow()->raise();
    XSync(QX11Info::display(), False);
    // Keys and buttons interleaved, each typed once the one before reached
    // the server: their frames share one ordered, encrypted stream.
    struct Step {
        bool isKey;
        unsigned long what;  // keysym or X button
        bool down;
        Seen want;
    } steps[] = {
        {true, XK_a, true, {"key", 'A', true, 0}},      {true, XK_a, false, {"key", 'A', false, 0}},
        {false, 1, true, {"button", 1, true, 0}},       {false, 1, false, {"button", 1, false, 0}},
        {true, XK_Shift_R, true, {"key", 16, true, 2}}, {false, 3, true, {"button", 3, true, 0}},
        {false, 3, false, {"button", 3, false, 0}},     {true, XK_Shift_R, false, {"key", 16, false, 2}},
        {false, 2, true, {"button", 2, true, 0}},       {false, 2, false, {"button", 2, false, 0}},
        {true, XK_d, true, {"key", 'D', true, 0}},      {true, XK_d, false, {"key", 'D', false, 0}},
    };
    std::vector<Seen> want;
    for (const Step& step : steps) {
        if (step.isKey)
            x.key(step.what, step.down);
        else
            x.button(static_cast<unsigned>(step.what), step.down);
        want.push_back(step.want);
        const bool arrived = pumpUntil([&] { return inputSeen().size() >= want.size(); });
        ASSERT_EQ(inputSeen(), want);
        ASSERT_TRUE(arrived);
    }
    // The same events typed in one burst arrive in the order typed: keys and
    // clicks reach the session through one queue, so neither overtakes.
    const size_t before = want.size();
    for (const Step& step : steps) {
        if (step.isKey)
            x.key(step.what, step.down);
        else
            x.button(static_cast<unsigned>(step.what), step.down);
    }
    ASSERT_TRUE(pumpUntil([&] { return inputSeen().size() >= 2 * before; }));
    const std::vector<Seen> inBurst = inputSeen();
    EXPECT_EQ(std::vector<Seen>(inBurst.begin() + before, inBurst.end()), want);
    EXPECT_FALSE(server.malformed());

    // The window system asks the window to close: the exit dialog comes up
    // and the session goes on until the player confirms with "确定".
    bool clicked = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        GameWindowExitDialog* dialog = window->exitDialog();
        if (clicked || !dialog || !dialog->isVisible()) return;
        EXPECT_TRUE(server.framesOf(kControlFrame, kControlClose).empty()) << "no close before the answer";
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
            if (b->text() != QString::fromUtf8("确定")) continue;
            clicked = true;
            QTest::mouseClick(b, Qt::LeftButton);
        }
    });
    answer.start(10);  // the dialog runs its own modal loop: answered from inside it
    x.requestClose(window->winId());
    ASSERT_TRUE(pumpUntil([&] { return clicked && !window->exitDialog()->isVisible(); }))
        << "the exit dialog never showed its confirm button";
    answer.stop();
    ASSERT_TRUE(status.waitFor(kGameStatusUserClose));
    for (const auto& st : status.statuses)
        if (st.id == kGameStatusUserClose) {
            EXPECT_EQ(st.error.code, 60407) << st.error.msg;
        }
    ASSERT_TRUE(server.waitForFrames(kControlFrame, kControlClose, 1, kWaitMs)) << "the server saw the close";
    EXPECT_TRUE(window->isVisible()) << "the window stays until the session is stopped";

    // The player ends the game: the session stops while frames still come.
    {
        Watchdog watchdog(30000, "stopGame");
        manager->stopGame();
    }
    const size_t seen = status.statuses.size();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(status.statuses.size(), seen) << "nothing reaches the UI after stopGame";
    EXPECT_FALSE(window->cursorLocked()) << "the pointer is given back";
    EXPECT_FALSE(server.malformed());
}

}  // namespace

int main(int argc, char** argv) {
    const morva::platform::testing::TempTree home;
    setenv("HOME", home.root().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home.path("data").c_str(), 1);
    if (!render_testing::startGui()) {
        std::fprintf(stderr, "Xvfb or the application did not start\n");
        return 1;
    }
    Settings::instance()->init("MorvaTest", "player");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
