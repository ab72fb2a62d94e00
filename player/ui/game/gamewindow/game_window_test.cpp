/*
 * Runs a real GameWindow on the test X server with a recording sink in the session's place, and
 * checks what passes between the two: keys, pointer motion, cursor images, frames, settings and
 * the close request. The fixture shows the window and waits until it holds the pointer; a test
 * then calls the window's entry points or sends X events, and takes the recorded calls by kind.
 * Extra threads play the session, and what they post to the main thread runs only while the test
 * pumps the event loop. Modal dialogs block the code that opens them, so timers answer them from
 * inside.
 */
#include "player/ui/game/gamewindow/game_window.h"

#include "gamelink/gamesettings/game_settings_controller.h"
#include "morvacommon/autotest/test_auto.h"
#include "outside/morvaui/game_settings_dialog.h"
#include "outside/morvaui/mouse_sensitive_dialog.h"
#include "player/ui/game/exit_dialog/game_window_exit_dialog.h"
#include "player/ui/game/render/custom_window.h"
#include "player/ui/game/render/render_test_support.h"

#include <QApplication>
#include <QBitmap>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QX11Info>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// One recorded call: its kind and its integers in the order add() received them. Equality compares
// both, so matching a whole vector of these also checks how many calls there were and in which
// order.
struct Call {
    std::string what;
    std::vector<int> args;
    bool operator==(const Call& o) const { return what == o.what && args == o.args; }
};
// Lets gtest print a failed comparison readably; {"move", {5, 0}} comes out as move(5,0,).
std::ostream& operator<<(std::ostream& os, const Call& c) {
    os << c.what << "(";
    for (int a : c.args) os << a << ",";
    return os << ")";
}

// Records what the window hands to the session.
class RecordingSink : public IGameMessageDispatchDelegate {
public:
    void SendFocusIn() override { add("focusIn", {}); }
    void SendFocusOut() override { add("focusOut", {}); }
    void SendKeyboardKey(int key, int location, int action, int modifiers) override {
        add("key", {key, location, action, modifiers});
    }
    void SendClipboardData() override {}
    void SendMouseKey(int button, int action, int x, int y, int w, int h) override {
        add("button", {button, action, x, y, w, h});
    }
    void SendMouseWheel(int delta, int x, int y, int w, int h) override { add("wheel", {delta, x, y, w, h}); }
    // The four unnamed arguments are dropped, so expected moves state just the two deltas and do
    // not depend on where the window lies.
    void SendMouseMove(int dx, int dy, int, int, int, int) override { add("move", {dx, dy}); }
    // Of the record just the loss value is kept, copied during the call, because the caller may
    // free the record as soon as renderFrame returns.
    bool SendFrameInfo(frame_info_t* info) override {
        add("frameInfo", {info->loss});
        return true;
    }
    void sendImeText(const QString&) override {}
    bool sendGodSwitchGameVideo(int width, int height, int fps) override {
        add("videoSwitch", {width, height, fps});
        return true;
    }
    void SetAdaptiveVideo(bool on) override { add("adaptive", {on}); }
    void SendMicrophoneData(const void*, int) override {}
    // Counted apart from the recorded calls, so take() never resets it; tests compare it with a
    // total or with a value read earlier.
    void NotifyFrameRendered(frame_info_t*) override { ++rendered; }
    void NotifyUserCloseWindow() override { add("close", {}); }
    void NotifyUserIdle() override {}
    void NotifyMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS, int64_t, int64_t, MAINTAINSERVICE_GAME_STATUS,
                              int64_t, int64_t) override {}

    // Removes and returns the calls of one kind, leaving the others in their order. With key,
    // move, key recorded, take("key") gives two keys and leaves the move; a second take("key") is
    // empty until new keys come. The order between different kinds cannot be read from the result.
    std::vector<Call> take(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Call> out, rest;
        for (auto& c : m_calls) (c.what == what ? out : rest).push_back(c);
        m_calls = rest;
        return out;
    }
    std::atomic<int> rendered{0};

private:
    // Locks the mutex that take() also holds, so a call arriving from another thread cannot change
    // the list while it is being split.
    void add(const char* what, std::vector<int> args) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({what, std::move(args)});
    }
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// The directory macro must expand to a string literal, since QStringLiteral builds its data at
// compile time. mkpath also makes missing parents and accepts a directory that is already there.
QString screenshotDir() {
    const QString dir = QStringLiteral(GAMEWINDOW_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir;
}

// A shown game window on the test's Xvfb, holding the pointer.
class GameWindowTest : public ::testing::Test {
protected:
    // The order matters: widgets need the application that startGui provides, the window gets its
    // sink before it is shown, and the pointer can be held only once the window is on screen. The
    // settings test looks up its controller under the same id, "1001".
    void SetUp() override {
        ASSERT_TRUE(render_testing::startGui());
        window = std::make_unique<GameWindow>();
        ASSERT_TRUE(window->init(&sink, "1001", "Test game", 0));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 10000));
        // Keys and raw motion are forwarded only while the pointer is held, so a test that began
        // earlier would see its input dropped.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->cursorLocked(); }, 10000));
        // Discards the focus call made while the window came up, so that a test starts without it.
        sink.take("focusIn");
    }
    // gtest calls this even when SetUp failed, possibly before the window was made, hence the null
    // check. uninit() comes before the window is destroyed.
    void TearDown() override {
        if (window) {
            window->uninit();
            window.reset();
        }
    }

    // Builds the message as X would deliver it: the keycode comes from the server's current key
    // map, and state holds the modifiers as they were before this event. That is why pressing
    // Shift goes with state 0 and releasing it with ShiftMask.
    NativeKeyMessage keyMessage(KeySym sym, uint32_t state, NativeKeyMessage::Type type) {
        NativeKeyMessage m;
        m.type = type;
        m.keycode = XKeysymToKeycode(QX11Info::display(), sym);
        m.state = state;
        return m;
    }

    // Declared before the window, and so destroyed after it: the window was given a pointer to the
    // sink.
    RecordingSink sink;
    std::unique_ptr<GameWindow> window;
};

TEST_F(GameWindowTest, TheInGameFrameKeepsTheShortcutTextsTheWindowWasGiven) {
    window->setShortcutTexts("Ctrl+Alt+Enter", "Ctrl+Alt+\xe9\x94\x81");
    EXPECT_EQ(window->customWindow()->fullScreenShortcutText(), "Ctrl+Alt+Enter");
    EXPECT_EQ(window->customWindow()->unlockCursorShortcutText(), "Ctrl+Alt+\xe9\x94\x81");
    window->setShortcutTexts("", "F12");  // a later call replaces both
    // An empty text is stored as such; it does not mean "keep the old one".
    EXPECT_EQ(window->customWindow()->fullScreenShortcutText(), "");
    EXPECT_EQ(window->customWindow()->unlockCursorShortcutText(), "F12");
}

// The wanted numbers are key, location, action and modifiers. Location is 1 for a left key, 2 for
// a right one, 3 for the keypad and 0 otherwise; action is 1 for down and 0 for up. In modifiers
// Caps Lock counts 1 and Num Lock 2, so both give 3, while Shift and Control add nothing. The
// keypad 4 is the left arrow's 37 without Num Lock and 100 with it.
TEST_F(GameWindowTest, KeysCarryTheirSideAndKeypadLocation) {
    // X does not fix which modifier bit Num Lock uses, so it is looked up. With 0 the two keypad
    // cases would send the same state and could not differ.
    const uint32_t numLock = XkbKeysymToModifiers(QX11Info::display(), XK_Num_Lock);
    ASSERT_NE(numLock, 0u);
    struct Case {
        KeySym sym;
        uint32_t state;
        NativeKeyMessage::Type type;
        Call want;
    } cases[] = {
        {XK_Shift_R, 0, NativeKeyMessage::KeyDown, {"key", {16, 2, 1, 0}}},
        {XK_Shift_R, ShiftMask, NativeKeyMessage::KeyUp, {"key", {16, 2, 0, 0}}},
        {XK_Control_L, 0, NativeKeyMessage::KeyDown, {"key", {17, 1, 1, 0}}},
        {XK_Control_L, ControlMask, NativeKeyMessage::KeyUp, {"key", {17, 1, 0, 0}}},
        {XK_Alt_R, 0, NativeKeyMessage::SysKeyDown, {"key", {18, 2, 1, 0}}},
        {XK_KP_4, 0, NativeKeyMessage::KeyDown, {"key", {37, 3, 1, 0}}},
        {XK_KP_4, numLock, NativeKeyMessage::KeyDown, {"key", {100, 3, 1, 2}}},
        {XK_Left, numLock | LockMask, NativeKeyMessage::KeyDown, {"key", {37, 0, 1, 3}}},
        {XK_KP_Enter, 0, NativeKeyMessage::KeyDown, {"key", {13, 3, 1, 0}}},
        {XK_a, ShiftMask, NativeKeyMessage::KeyDown, {"key", {'A', 0, 1, 0}}},
    };
    // A SysKeyDown goes through onKeyDown like a plain press; just the releases take the other
    // path.
    for (const Case& c : cases) {
        const NativeKeyMessage m = keyMessage(c.sym, c.state, c.type);
        if (c.type == NativeKeyMessage::KeyUp)
            window->onKeyUp(&m);
        else
            window->onKeyDown(&m);
        // take() empties the list, so each case must produce exactly one call of its own.
        EXPECT_EQ(sink.take("key"), std::vector<Call>{c.want}) << XKeysymToString(c.sym);
    }
    // Released cursor: keys are not the game's.
    window->unlockCursor();
    const NativeKeyMessage m = keyMessage(XK_a, 0, NativeKeyMessage::KeyDown);
    window->onKeyDown(&m);
    EXPECT_TRUE(sink.take("key").empty());
    // Nothing has taken "focusOut" before, so the count covers the whole test: the unlock reports
    // it once, and the key typed afterwards adds none.
    EXPECT_EQ(sink.take("focusOut").size(), 1u);
}

TEST_F(GameWindowTest, EveryRawMotionIsSentOnce) {
    window->sensitivityDialog()->setSensitiveFactor(MouseSensitiveDialog::kDefaultFactor);  // factor 1
    const NativeRawMouse moves[] = {{10, 0}, {10, 0}, {10, 0}, {10, 0}, {-3.7, 2.9}};
    for (const auto& m : moves) window->onRawInput(&m);
    EXPECT_EQ(
        sink.take("move"),
        (std::vector<Call>{
            {"move", {10, 0}}, {"move", {10, 0}}, {"move", {10, 0}}, {"move", {10, 0}}, {"move", {-3, 2}}}));
    // A null motion is ignored. It is sent while the pointer is still held, and the next one after
    // the release; the empty result below covers both.
    window->onRawInput(nullptr);
    window->unlockCursor();
    window->onRawInput(&moves[0]);
    EXPECT_TRUE(sink.take("move").empty());
}

// The chosen speed scales raw motion and sets the X pointer acceleration
// while the game holds the pointer; releasing it puts the desktop's back.
TEST_F(GameWindowTest, MouseSpeedHoldsOnlyWhileLocked) {
    Display* d = QX11Info::display();
    window->unlockCursor();
    // Gives the desktop an acceleration of its own, 2/1 with threshold 4, that differs from the
    // game's. It has to be set while the pointer is free, so that the next lock finds it as the
    // value to put back.
    XChangePointerControl(d, True, True, 2, 1, 4);
    XSync(d, False);
    MouseSensitiveDialog* dialog = window->sensitivityDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setSensitiveFactor(5);
    window->onFocusIn();
    ASSERT_TRUE(window->cursorLocked());
    int num = 0, den = 0, threshold = 0;
    XGetPointerControl(d, &num, &den, &threshold);
    // Compares the fractions by cross-multiplying, since the server may hold the same ratio in
    // other terms: 1/2 gives 1 * 10 == 2 * 5, and 5/10 passes as well.
    EXPECT_EQ(num * 10, den * 5) << num << "/" << den;
    // The threshold stays the desktop's; the lock changes just the ratio.
    EXPECT_EQ(threshold, 4);

    const NativeRawMouse moves[] = {{10, 0}, {-3, 7}};
    for (const auto& m : moves) window->onRawInput(&m);
    // Factor 5 halves the motion, and the result is cut towards zero: 10 gives 5, -3 gives -1.5
    // and so -1, and 7 gives 3.5 and so 3.
    EXPECT_EQ(sink.take("move"), (std::vector<Call>{{"move", {5, 0}}, {"move", {-1, 3}}}));

    window->unlockCursor();
    XGetPointerControl(d, &num, &den, &threshold);
    EXPECT_EQ(num, 2);
    EXPECT_EQ(den, 1);
    EXPECT_EQ(threshold, 4);
}

TEST_F(GameWindowTest, LockedPointerStaysInsideTheRenderWidget) {
    // Windowed, so that there is screen around the game area.
    window->unlockCursor();
    window->resize(800, 600 + 36);
    window->move(200, 150);
    RenderWidget* rw = window->renderWidget();
    // The move and resize reach the widget through the X server, some time after the calls. The
    // area checked below is read from the widget, so the test waits until its position and width
    // have followed.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rw->mapToGlobal(QPoint(0, 0)).x() >= 200 && rw->width() == 800; }, 10000));
    // Locks again with the new geometry, so that the pointer is held to the area the widget has
    // now.
    window->onFocusIn();
    ASSERT_TRUE(window->cursorLocked());
    const QRect area(rw->mapToGlobal(QPoint(0, 0)), rw->size());
    Display* d = QX11Info::display();
    // The targets lie past the bottom right corner, above and to the left, and far below, so a
    // different edge has to stop the pointer each time.
    struct Case {
        QPoint to;
    } cases[] = {{area.bottomRight() + QPoint(300, 300)}, {QPoint(0, 0)}, {area.center() + QPoint(0, 2000)}};
    for (const Case& c : cases) {
        XTestFakeMotionEvent(d, -1, c.to.x(), c.to.y(), CurrentTime);
        // Waits until the server has handled the motion; without it the position could be read
        // before the pointer moved.
        XSync(d, False);
        // QCursor::pos asks the server, after the motion it has handled.
        const QPoint at = QCursor::pos();
        EXPECT_TRUE(area.contains(at)) << at.x() << "," << at.y() << " outside " << area.x() << ","
                                       << area.y() << " " << area.width() << "x" << area.height();
    }
    window->unlockCursor();
    // The counter-check: once unlocked, the same kind of motion does leave the area, so it was the
    // lock that held the pointer and not the test's way of moving it.
    const QPoint outside = area.bottomRight() + QPoint(50, 50);
    XTestFakeMotionEvent(d, -1, outside.x(), outside.y(), CurrentTime);
    XSync(d, False);
    EXPECT_EQ(QCursor::pos(), outside);
}

// Builds a cursor message: 32-bit little-endian fields for the index at byte 12, the hot spot (2,
// 3) at 40 and 44, width at 52, height at 56 and bytes per line at 60, with four-byte pixels from
// byte 72. The length is given separately so that a message can contradict its own header.
std::vector<uint8_t> cursorBytes(uint32_t index, int w, int h, int bpl, size_t length) {
    std::vector<uint8_t> b(length, 0);
    auto put = [&](size_t at, uint32_t v) {
        // Writes stop at the end of the buffer, so a message cut to 40 bytes is simply left
        // without the fields from byte 40 on.
        for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(12, index);
    put(40, 2);
    put(44, 3);
    put(52, w);
    put(56, h);
    put(60, bpl);
    // A last pixel that does not fit whole stays zero: with 4167 bytes the one at 4164 would need
    // byte 4167, which does not exist.
    for (size_t i = 72; i + 3 < b.size(); i += 4) put(i, 0xFFFF0000);  // opaque red
    return b;
}

TEST_F(GameWindowTest, CursorImagesAreCheckedAndCachedByIndex) {
    // The exact size for 32 x 32 pixels: 128 bytes per line is 32 * 4, and 72 + 128 * 32 = 4168.
    const auto good = cursorBytes(7, 32, 32, 128, 4168);
    window->setCursorImageNew(good.data(), static_cast<int>(good.size()));
    EXPECT_EQ(window->gameCursor().pixmap().size(), QSize(32, 32));
    EXPECT_EQ(window->gameCursor().hotSpot(), QPoint(2, 3));

    // Each message breaks one rule: one byte less than 4168, a width whose four bytes per pixel
    // overflow 32 bits, 60 bytes per line where 16 pixels need 64, and fewer bytes than the 72
    // before the pixels. They share index 8, so that one lookup later shows that index still
    // unknown.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } refused[] = {
        {"4167 bytes", cursorBytes(8, 32, 32, 128, 4167)},
        {"huge width", cursorBytes(8, 0x7FFFFFFF, 1, 4, 76)},
        {"short bytes per line", cursorBytes(8, 16, 16, 60, 72 + 60 * 16)},
        {"header cut", cursorBytes(8, 1, 1, 4, 40)},
    };
    for (const Case& c : refused) {
        window->setCursorImageNew(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(window->gameCursor().pixmap().size(), QSize(32, 32)) << c.what << ": current cursor kept";
    }

    const auto small = cursorBytes(9, 16, 16, 64, 72 + 64 * 16);
    window->setCursorImageNew(small.data(), static_cast<int>(small.size()));
    EXPECT_EQ(window->gameCursor().pixmap().size(), QSize(16, 16));
    // Only the index is sent, so the 32 x 32 image has to come from what was kept when it first
    // arrived.
    window->setCursorImageIndex(7);
    EXPECT_EQ(window->gameCursor().pixmap().size(), QSize(32, 32));
    window->setCursorImageIndex(8);  // never accepted: unknown
    EXPECT_EQ(window->gameCursor().pixmap().size(), QSize(32, 32));

    // From a session thread: the bytes are copied before the call returns.
    std::thread([&] {
        // The buffer is overwritten and freed before the main thread runs its event loop again.
        // Had the window kept just the pointer, it would read 0xAB bytes as the header and never
        // reach 24 x 24.
        auto bytes = cursorBytes(10, 24, 24, 96, 72 + 96 * 24);
        window->setCursorImageNew(bytes.data(), static_cast<int>(bytes.size()));
        std::fill(bytes.begin(), bytes.end(), 0xAB);
    }).join();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->gameCursor().pixmap().size() == QSize(24, 24); }, 10000));
}

#if BRISEL_DCHECK_IS_ON
using GameWindowDeathTest = GameWindowTest;

// The widgets and the renderer belong to the main thread; only the methods
// that re-post themselves may be called elsewhere.
TEST_F(GameWindowDeathTest, MainThreadOperationsStopTheProcessOnAnotherThread) {
    // Re-run, not merely forked: a forked child can inherit a lock that one
    // of the parent's other threads held (the allocator's, under ASan) and
    // hang. The re-run child's own X server goes with it (the server gets
    // SIGTERM when the thread that started it ends).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The calls get arguments that matter little, because the thread check has to come first. For
    // renderFrame(nullptr) the expected message shows that the check runs before the record is
    // looked at.
    const struct {
        const char* name;
        std::function<void(GameWindow&)> call;
    } cases[] = {
        {"setTipText", [](GameWindow& w) { w.setTipText("tip"); }},
        {"resetWindowLayout", [](GameWindow& w) { w.resetWindowLayout(); }},
        {"unlockCursor", [](GameWindow& w) { w.unlockCursor(); }},
        {"renderFrame", [](GameWindow& w) { w.renderFrame(nullptr); }},
    };
    for (const auto& c : cases) {
        // The thread is started inside the death statement, so it exists just in the child
        // process. The parent's window is untouched and serves the next case.
        EXPECT_DEATH(std::thread([&] { c.call(*window); }).join(), "must run on the thread of m_mainThread")
            << c.name;
    }
}
#endif

TEST(GameWindowUrls, OnlyAbsoluteHttpAndHttpsAreOpened) {
    struct Case {
        const char* url;
        bool open;
    } cases[] = {
        {"https://example.com/pay?x=1", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"http:relative", false},
        {"https://", false},
        {"", false},
        {"smb://host/share", false},
    };
    for (const Case& c : cases) EXPECT_EQ(GameWindow::isOpenableUrl(c.url), c.open) << c.url;
}

TEST_F(GameWindowTest, RefusedUrlNeverReachesTheDesktop) {
    int opened = 0;
    // Counts the signal that announces an opened URL, so a refusal shows as a count of zero.
    QObject::connect(window.get(), &GameWindow::urlOpened, [&](QString) { ++opened; });
    window->setHiJackUrl("file:///etc/passwd");
    std::thread([&] { window->setHiJackUrl("/bin/sh"); }).join();
    // The call from the other thread is posted to this one. Without running the event loop the
    // zero below would say nothing about it.
    QCoreApplication::processEvents();
    EXPECT_EQ(opened, 0);
}

TEST_F(GameWindowTest, AutoTestGrabsStayBounded) {
    window->onAutoTestTimeOut();
    EXPECT_TRUE(window->testImages().empty()) << "no test agent, no comparison";
    // A started agent without a harness link (no "test:uri").
    TestAuto::Options options;
    // The process id keeps the title apart from that of another run on the same machine.
    options.eventWindowTitle = "game-window-test-" + std::to_string(getpid());
    TestAuto agent(options);
    // argv takes writable strings, which a literal is not, so the name lives in an array.
    static char name[] = "player_gamewindow_test";
    char* argv[] = {name, nullptr};
    agent.start(1, argv);
    ASSERT_EQ(TestAuto::active(), &agent);
    agent.setRunValues(100, 1.0);
    QImage reference(64, 64, QImage::Format_ARGB32);
    reference.fill(Qt::white);
    ASSERT_TRUE(agent.loadMatchingGraph(reference));
    // The picture is black: it never matches, so every tick grabs.
    for (int i = 0; i < GameWindow::kMaxTestImages + 2; ++i) window->onAutoTestTimeOut();
    EXPECT_FALSE(window->testFinished());
    // Two ticks more than the limit were made, so the list must stop growing at the limit while
    // the comparison goes on unfinished.
    ASSERT_EQ(window->testImages().size(), static_cast<size_t>(GameWindow::kMaxTestImages));
    for (const QImage& img : window->testImages()) {
        // Each kept image is bounded too: no wider than the limit, and one byte per pixel in the
        // grey format.
        EXPECT_LE(img.width(), GameWindow::kTestImageWidth);
        EXPECT_EQ(img.format(), QImage::Format_Grayscale8);
    }
}

// The session's decode thread hands frames over; the main thread draws them
// as GameManager does (renderFrame, re-posted).
TEST_F(GameWindowTest, SizeSwitchResetsTheRendererOnceWithoutDeadlock) {
    window->resize(1280, 720 + 36);
    // Atomic because the direct connection runs the counting lambda on the thread that emits the
    // signal, here the decode thread, while the main thread reads the result.
    std::atomic<int> resets{0};
    QObject::connect(
        window.get(), &GameWindow::toResetRender, window.get(), [&] { ++resets; }, Qt::DirectConnection);

    // The strides are wider than the picture, 1344 for 1280 and 1984 for 1920. A renderer that
    // took the width for the stride would skew the bars checked at the end.
    render_testing::Frame small = render_testing::makeFrame(1280, 720, 1344, 704);
    render_testing::Frame big = render_testing::makeFrame(1920, 1080, 1984, 1024);
    render_testing::drawColourBars(small);
    render_testing::drawColourBars(big);

    // Starts at -1, so that a thread which never got to the switch is not mistaken for one that
    // saw no reset.
    std::atomic<int> resetsAtSwitch{-1};
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread decoder([&] {
        for (int i = 0; i < 8; ++i) {
            render_testing::Frame& f = i < 4 ? small : big;
            // Read before the first large frame is handed over, so it counts just the resets
            // caused by the four small ones.
            if (i == 4) resetsAtSwitch = resets.load();
            // A record of its own for each frame, since the thread moves on before the main thread
            // draws. The posted lambda owns it and frees it after renderFrame.
            auto* info = new frame_info_t{};
            info->width = f.width;
            info->height = f.height;
            info->fps = 60;
            info->index = i;
            window->processVideoFrameWithData(info, f.planes, f.strides);
            QMetaObject::invokeMethod(
                window.get(),
                [w = window.get(), info] {
                    w->renderFrame(info);
                    delete info;
                },
                Qt::QueuedConnection);
        }
        done.set_value();
    });
    // The decode thread can be waiting for the main thread to reset the renderer. Blocking here on
    // the future or on join() would leave both waiting, so the event loop is kept running until
    // the thread reports that it is done.
    const bool ok = QTest::qWaitFor(
        [&] { return finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying an
    // unjoined std::thread ends the process.
    decoder.join();
    ASSERT_TRUE(ok) << "the decode thread is stuck";
    // The last draws may still be queued when the decode thread ends, so the count is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sink.rendered.load() == 8; }, 30000));

    EXPECT_EQ(resetsAtSwitch.load(), 1) << "the first frame makes the renderer";
    EXPECT_EQ(resets.load(), 2) << "one reset for the switch to 1080p";
    GLRender* render = window->renderWidget()->render();
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->frameWidth(), 1920);
    EXPECT_EQ(render->frameHeight(), 1080);
    EXPECT_EQ(window->renderWidget()->record().stride[0], 1984);

    // The screenshot shows the 1080p source's bars.
    window->resize(1920 / 2, 1080 / 2 + 36);
    QTest::qWait(0);
    // The GL widget follows the window's new size later; a grab taken before that would still have
    // the old one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return render->size() == window->renderWidget()->size(); }, 10000));
    render->switchPlanes();
    const QImage shot = render->grabFramebuffer();
    ASSERT_FALSE(shot.isNull());
    shot.save(screenshotDir() + "/game_window_1080p.png");
    for (int bar = 0; bar < 8; ++bar) {
        double rgb[3];
        render_testing::barRgb(bar, rgb);
        // The middle of each of eight equal bars, away from edges that scaling blurs. In a shot
        // 960 wide, bar 0 is read at 60 and bar 7 at 900.
        const int x = (2 * bar + 1) * shot.width() / 16;
        EXPECT_LE(render_testing::pixelError(shot, x, shot.height() / 2, rgb), 8.0) << "bar " << bar;
    }
    EXPECT_TRUE(window->grab().save(screenshotDir() + "/game_window.png"));
    // The whole screen: the in-game frame lies over the picture.
    QTest::qWait(0);
    EXPECT_TRUE(
        QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotDir() + "/game_window_screen.png"));
}

// The driver hands pictures over on the main thread and presents the next
// only after the window said it painted: a reset there is done at once, and
// the paint signal follows whichever renderer is current.
TEST_F(GameWindowTest, OnTheMainThreadAResetIsDoneAtOnceAndEachRenderersPaintIsSignalled) {
    window->resize(640, 360 + 36);
    std::atomic<int> resetSignals{0};
    QObject::connect(
        window.get(), &GameWindow::toResetRender, window.get(), [&] { ++resetSignals; },
        Qt::DirectConnection);
    int paints = 0;
    QObject::connect(window.get(), &IGameWindowInterface::framePainted, window.get(), [&] { ++paints; });

    render_testing::Frame small = render_testing::makeFrame(640, 360, 640, 320);
    render_testing::Frame big = render_testing::makeFrame(1280, 720, 1280, 640);
    // The second size differs from the first, so the renderer is made anew and its paint signal
    // has to be connected again.
    for (render_testing::Frame* f : {&small, &big}) {
        SCOPED_TRACE(f->width);
        frame_info_t info{};
        info.width = f->width;
        info.height = f->height;
        info.fps = 60;
        window->processVideoFrameWithData(&info, f->planes, f->strides);
        GLRender* render = window->renderWidget()->render();
        ASSERT_NE(render, nullptr) << "made at once";
        EXPECT_EQ(render->frameWidth(), f->width);
        // Read just before the draw, so that a paint from earlier, such as the one after the
        // resize, does not count.
        const int before = paints;
        window->renderFrame(&info);
        EXPECT_TRUE(QTest::qWaitFor([&] { return paints > before; }, 30000)) << "no paint signalled";
    }
    // The blocking signal is for other threads. Waiting for the main thread from the main thread
    // itself would never end, so the reset has to be done directly.
    EXPECT_EQ(resetSignals.load(), 0) << "no reset went through the blocking signal";
    EXPECT_EQ(sink.rendered.load(), 2);
}

// The first renderer and its shaders cost the main thread a few hundred
// ms on a software rasteriser; made when the window opens, they are ready
// before the stream's first picture, which then only uploads and draws.
TEST(GameWindowPrepareTest, TheStreamsRendererIsReadyBeforeItsFirstPicture) {
    // Makes its own window instead of using the fixture, which would already have shown it before
    // prepareRender could be called.
    ASSERT_TRUE(render_testing::startGui());
    RecordingSink sink;
    GameWindow window;
    ASSERT_TRUE(window.init(&sink, "1001", "Test game", 0));
    window.prepareRender(640, 360, 60);
    GLRender* prepared = window.renderWidget()->render();
    ASSERT_NE(prepared, nullptr) << "made before the show";
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return prepared->hasProgram(); }, 10000))
        << "shaders built at the show";

    // The stream's first picture, packed as the driver's render queue packs
    // it, finds its renderer.
    render_testing::Frame frame = render_testing::makeFrame(640, 360, 640, 320);
    frame_info_t info{};
    info.width = 640;
    info.height = 360;
    info.fps = 60;
    // Rows packed without padding: 640 bytes for the first plane and half of that for the two
    // others.
    int strides[4] = {640, 320, 320, 0};
    window.processVideoFrameWithData(&info, frame.planes, strides);
    // The same pointer shows that the prepared renderer was kept; a picture of another size would
    // have replaced it.
    EXPECT_EQ(window.renderWidget()->render(), prepared) << "no reset for the stream it was made for";
    window.uninit();
}

TEST_F(GameWindowTest, MinimisedFramesAreReturnedAsLost) {
    window->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, 10000));
    // Minimising gives the pointer back to the desktop.
    EXPECT_FALSE(window->cursorLocked());
    frame_info_t info{};
    window->renderFrame(&info);
    // Exactly one report, with loss 5, the value for a frame that was not shown because the window
    // is minimised. The sink copied it during the call.
    EXPECT_EQ(sink.take("frameInfo"), (std::vector<Call>{{"frameInfo", {5}}}));
    EXPECT_GT(info.pts0, 0);
}

// A frame that gave no picture was reported by the driver when it came out
// of the decoder: the window hands the record back without reporting it
// again or changing its timing, minimised or not; a shown frame is
// reported once.
TEST_F(GameWindowTest, ARecordTheDriverReportedIsOnlyHandedBack) {
    // Shown comes first because nothing in the loop restores the window once it has been
    // minimised.
    for (bool minimised : {false, true}) {
        SCOPED_TRACE(minimised ? "minimised" : "shown");
        if (minimised) {
            window->showMinimized();
            ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, 10000));
        }
        const int renderedBefore = sink.rendered.load();
        frame_info_t reported{};
        // Values the window would not write by itself: a minimised window would set the loss to 5,
        // and a fresh time would replace 1234.
        reported.loss = 1;
        reported.pts0 = 1234;
        reported.flags = kFrameFlagReported;
        window->renderFrame(&reported);
        EXPECT_TRUE(sink.take("frameInfo").empty());
        EXPECT_EQ(reported.pts0, 1234);
        EXPECT_EQ(reported.loss, 1);
        // The record is still handed back once, although nothing was reported for it.
        EXPECT_EQ(sink.rendered.load(), renderedBefore + 1);

        // The counterpart without the flag: it is reported once, with loss 5 when minimised and 0
        // when shown, and gets its time filled in.
        frame_info_t shown{};
        window->renderFrame(&shown);
        EXPECT_EQ(sink.take("frameInfo"), (std::vector<Call>{{"frameInfo", {minimised ? 5 : 0}}}));
        EXPECT_GT(shown.pts0, 0);
        EXPECT_EQ(sink.rendered.load(), renderedBefore + 2);
    }
}

// Closing the window only asks; the session hears of it when the player
// confirms (1001), and a cancel leaves the game running.
TEST_F(GameWindowTest, CloseGoesThroughTheExitDialog) {
    struct Case {
        bool confirm;
        size_t closes;
    } cases[] = {{false, 0}, {true, 1}};
    for (const Case& c : cases) {
        // Answers from a timer: the dialog runs its own modal loop, so the
        // test may not wait inside it.
        bool answered = false;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            GameWindowExitDialog* dialog = window->exitDialog();
            // The timer keeps ticking, so early ticks find no visible dialog and later ones must
            // not answer a second time.
            if (answered || !dialog || !dialog->isVisible()) return;
            answered = true;
            if (c.confirm)
                dialog->onQuitClicked();
            else
                dialog->onCloseClicked();
        });
        answer.start(10);
        // close() is refused whatever the player answers. Confirming only notifies the session,
        // and the window stays up.
        EXPECT_FALSE(window->close());
        EXPECT_TRUE(window->isVisible());
        // Waits for the dialog to be gone as well, so that the next case's timer cannot answer the
        // old one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered && !window->exitDialog()->isVisible(); }, 20000));
        EXPECT_EQ(sink.take("close").size(), c.closes) << (c.confirm ? "confirmed" : "cancelled");
    }
}

// Runs the game settings dialog from the frame's menu signal; `choose`
// changes the controls once the dialog is up, then the dialog is accepted
// (or rejected). The dialog runs its own modal loop, so a timer answers it.
void runSettingsDialog(GameWindow* window, bool accept,
                       const std::function<void(GameSettingsDialog*)>& choose) {
    bool answered = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        GameSettingsDialog* dialog = window->settingsDialog();
        if (answered || !dialog || !dialog->isVisible()) return;
        // Set before the controls are changed, so that a tick arriving meanwhile cannot answer the
        // dialog again.
        answered = true;
        choose(dialog);
        if (accept)
            dialog->accept();
        else
            dialog->reject();
    });
    answer.start(10);
    // The dialog runs inside this call, which returns once the timer has accepted or rejected it.
    // An unanswered dialog would keep the test here.
    emit window->customWindow()->showGameSettingDialog();
    ASSERT_TRUE(answered);
}

// Picks an entry of `combo` other than the current one.
void pickOther(QComboBox* combo) {
    ASSERT_NE(combo, nullptr);
    ASSERT_GE(combo->count(), 2);
    // Steps to the next entry and wraps round: with three entries, 2 goes to 0. The check for at
    // least two entries guarantees that the result differs from the current one.
    combo->setCurrentIndex((combo->currentIndex() + 1) % combo->count());
}

TEST_F(GameWindowTest, GameSettingsReachTheControllerAndTheSession) {
    // The controller is shared and outlives the window, so the old values are read first and
    // written back at the end.
    auto settings = cg::client::SettingsControllerManager::getInstance()->getGameSettingsController("1001");
    ASSERT_TRUE(settings);
    const auto oldResolution = settings->getPreferredResolution();
    const uint32_t oldFrameRate = settings->getPreferredFrameRate();
    const bool oldTips = settings->getShowTips(), oldAdaptive = settings->getAdaptiveVideo();
    const int32_t oldMode = settings->getWindowMode();
    // A preferred frame rate outside the offered list still shows, so the
    // dialog always has a second rate to switch to.
    settings->setPreferredFrameRate(7);
    // Does for the resolution what the odd rate does above, but only when fewer than two are
    // offered.
    if (settings->getResolutionList().size() < 2) settings->setPreferredResolution({1111, 555});

    // Rejected: nothing reaches the session.
    runSettingsDialog(window.get(), false,
                      [](GameSettingsDialog* d) { pickOther(d->findChild<QComboBox*>("resolution_combo")); });
    // The combo was changed before the dialog was rejected, so the change has to be discarded with
    // it.
    EXPECT_TRUE(sink.take("adaptive").empty());
    EXPECT_TRUE(sink.take("videoSwitch").empty());

    // A new resolution and frame rate: stored and switched once.
    GameSettingsDialog::GameSettingData chosen;
    runSettingsDialog(window.get(), true, [&](GameSettingsDialog* d) {
        pickOther(d->findChild<QComboBox*>("resolution_combo"));
        pickOther(d->findChild<QComboBox*>("frame_rate_combo"));
        auto* adaptive = d->findChild<QCheckBox*>("adaptive_video_check");
        adaptive->setChecked(!adaptive->isChecked());
        // Read while the dialog is still open and after the controls were changed. It is what the
        // stored settings and the sent calls are compared with.
        chosen = d->settingData();
    });
    EXPECT_NE(chosen.preferredFrameRate, 7);
    EXPECT_EQ(settings->getPreferredFrameRate(), static_cast<uint32_t>(chosen.preferredFrameRate));
    EXPECT_EQ(settings->getPreferredResolution().width, static_cast<uint32_t>(chosen.preferredWidth));
    EXPECT_EQ(settings->getPreferredResolution().height, static_cast<uint32_t>(chosen.preferredHeight));
    EXPECT_EQ(settings->getAdaptiveVideo(), chosen.adaptiveVideo);
    // One call for both changes: a new resolution and a new rate must not cause two switches.
    EXPECT_EQ(
        sink.take("videoSwitch"),
        (std::vector<Call>{
            {"videoSwitch", {chosen.preferredWidth, chosen.preferredHeight, chosen.preferredFrameRate}}}));
    EXPECT_EQ(sink.take("adaptive"), (std::vector<Call>{{"adaptive", {chosen.adaptiveVideo}}}));

    // Unchanged video, tips off then on: adaptive video is always sent, no
    // switch, and the frame's "status" widget follows the tips choice.
    QWidget* status = window->customWindow()->status();
    ASSERT_NE(status, nullptr);
    // Off and then on, so the widget has to change at least once whatever it showed before.
    for (bool tips : {false, true}) {
        runSettingsDialog(window.get(), true, [&](GameSettingsDialog* d) {
            d->findChild<QCheckBox*>("show_tips_check")->setChecked(tips);
        });
        EXPECT_TRUE(sink.take("videoSwitch").empty()) << "tips " << tips;
        EXPECT_EQ(sink.take("adaptive").size(), 1u) << "tips " << tips;
        EXPECT_EQ(settings->getShowTips(), tips);
        // Asks whether the widget would show inside the frame, so the answer does not depend on
        // the frame itself being visible.
        EXPECT_EQ(status->isVisibleTo(window->customWindow()), tips);
    }

    settings->setPreferredResolution(oldResolution);
    settings->setPreferredFrameRate(oldFrameRate);
    settings->setShowTips(oldTips);
    settings->setAdaptiveVideo(oldAdaptive);
    settings->setWindowMode(oldMode);
}

}  // namespace
