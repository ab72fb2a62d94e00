#include "platform/x11input/key_repeat.h"
#include "platform/x11input/pointer_confinement.h"
#include "platform/x11input/raw_motion.h"

#include "platform/display/xvfb_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace morva::platform::x11input {
namespace {

// A private Xvfb, one xcb connection and one mapped 200 x 150 window at
// (100, 80) on a 640 x 480 screen.
class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_xvfb = std::make_unique<testing::XvfbServer>("640x480x24");
        ASSERT_TRUE(m_xvfb->running());
        m_c = xcb_connect(m_xvfb->display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(m_c), 0);
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        const uint32_t values[] = {1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_screen->root, 100, 80, 200, 150, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(m_c, m_window);
        xcb_flush(m_c);
        ASSERT_TRUE(waitFor(
            [](const xcb_generic_event_t* e) { return (e->response_type & 0x7F) == XCB_MAP_NOTIFY; }));
    }
    void TearDown() override {
        if (m_c) xcb_disconnect(m_c);
    }

    // Reads events until `match` takes one; false after 10 s without it.
    template <class Match>
    bool waitFor(Match match) {
        pollfd p{xcb_get_file_descriptor(m_c), POLLIN, 0};
        for (;;) {
            xcb_generic_event_t* e = xcb_poll_for_event(m_c);
            if (!e) {
                if (xcb_connection_has_error(m_c) || poll(&p, 1, 10000) <= 0) return false;
                continue;
            }
            const bool done = match(e);
            free(e);
            if (done) return true;
        }
    }

    void moveAbsolute(int x, int y) {
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_screen->root, x, y, 0);
    }
    void moveRelative(int dx, int dy) {
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, dx, dy, 0);
    }
    // The server handles requests in order, so the reply follows every fake
    // motion sent before it.
    std::pair<int, int> pointer() {
        xcb_query_pointer_reply_t* r =
            xcb_query_pointer_reply(m_c, xcb_query_pointer(m_c, m_screen->root), nullptr);
        std::pair<int, int> at{-1, -1};
        if (r) at = {r->root_x, r->root_y};
        free(r);
        return at;
    }

    std::unique_ptr<testing::XvfbServer> m_xvfb;
    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_screen = nullptr;
    xcb_window_t m_window = 0;
};

TEST_F(X11InputTest, ConfinedPointerStaysInsideTheWindow) {
    PointerConfinement confinement(m_c);
    moveAbsolute(10, 10);
    ASSERT_EQ(pointer(), std::make_pair(10, 10));
    ASSERT_TRUE(confinement.confine(m_window));
    EXPECT_TRUE(confinement.confined());

    struct Case {
        int x, y;          // where XTest sends the pointer
        int wantX, wantY;  // where it must be
    } cases[] = {
        {600, 400, 299, 229},  // past the bottom-right corner
        {0, 0, 100, 80},       // past the top-left corner
        {200, 470, 200, 229},  // below
        {150, 100, 150, 100},  // inside: untouched
    };
    for (const Case& c : cases) {
        moveAbsolute(c.x, c.y);
        EXPECT_EQ(pointer(), std::make_pair(c.wantX, c.wantY)) << "to " << c.x << "," << c.y;
    }
    moveRelative(1000, 0);
    EXPECT_EQ(pointer(), std::make_pair(299, 100));

    confinement.release();
    EXPECT_FALSE(confinement.confined());
    moveAbsolute(600, 400);
    EXPECT_EQ(pointer(), std::make_pair(600, 400));
}

TEST_F(X11InputTest, ConfiningAnUnmappedWindowIsRefused) {
    xcb_unmap_window(m_c, m_window);
    PointerConfinement confinement(m_c);
    EXPECT_FALSE(confinement.confine(m_window));
    EXPECT_FALSE(confinement.confined());
    EXPECT_FALSE(confinement.confine(0));
}

TEST_F(X11InputTest, EveryRawMotionIsReadOnce) {
    RawMotion raw(m_c);
    ASSERT_TRUE(raw.available());
    ASSERT_TRUE(raw.select(m_screen->root, true));
    // Away from the edges, so that no motion is cut by the screen.
    moveAbsolute(320, 240);
    pointer();
    const int moves[][2] = {{3, 0}, {-5, 2}, {7, -1}, {1, 1}, {0, -4}, {2, 9}};
    for (const auto& m : moves) moveRelative(m[0], m[1]);
    // The marker: one more move far enough to tell it from the others.
    moveRelative(50, 50);
    xcb_flush(m_c);

    int seen = 0;
    double sumX = 0, sumY = 0;
    bool marker = false;
    ASSERT_TRUE(waitFor([&](const xcb_generic_event_t* e) {
        double dx = 0, dy = 0;
        if (!raw.read(e, &dx, &dy)) return false;
        if (dx == 50 && dy == 50) return marker = true;
        ++seen;
        sumX += dx;
        sumY += dy;
        return false;
    }));
    EXPECT_TRUE(marker);
    // The absolute move to the centre may add one raw event before them.
    EXPECT_GE(seen, 6);
    EXPECT_LE(seen, 7);
    if (seen == 6) {
        EXPECT_EQ(sumX, 8);
        EXPECT_EQ(sumY, 7);
    }

    // Not raw motion: refused.
    xcb_generic_event_t other{};
    other.response_type = XCB_MOTION_NOTIFY;
    EXPECT_FALSE(raw.read(&other, nullptr, nullptr));
    EXPECT_TRUE(raw.select(m_screen->root, false));
}

// A key held until the server has repeated it, then let go, as the window
// sees it: true for each press, false for each release.
TEST_F(X11InputTest, WithDetectableRepeatAHeldKeyIsReleasedOnlyWhenLetGo) {
    const uint32_t keys[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_change_window_attributes(m_c, m_window, XCB_CW_EVENT_MASK, keys);
    xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
    moveAbsolute(150, 120);
    pointer();
    // "a" on the server's default map: a key that repeats.
    const uint8_t key = 38;
    const auto holdAndRelease = [&] {
        std::vector<bool> seen;
        xcb_test_fake_input(m_c, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, m_screen->root, 0, 0, 0);
        xcb_flush(m_c);
        int presses = 0;
        const bool repeated = waitFor([&](const xcb_generic_event_t* e) {
            const uint8_t type = e->response_type & 0x7F;
            if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
            seen.push_back(type == XCB_KEY_PRESS);
            return type == XCB_KEY_PRESS && ++presses >= 3;
        });
        xcb_test_fake_input(m_c, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, m_screen->root, 0, 0, 0);
        EXPECT_TRUE(repeated) << "the server did not repeat the held key";
        // The server answers requests in order: once the reply is in, every
        // event of the release (and of the hold before it) is queued here.
        pointer();
        while (xcb_generic_event_t* e = xcb_poll_for_queued_event(m_c)) {
            const uint8_t type = e->response_type & 0x7F;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) seen.push_back(type == XCB_KEY_PRESS);
            free(e);
        }
        return seen;
    };

    ASSERT_TRUE(setDetectableAutoRepeat(m_c, true));
    const std::vector<bool> detectable = holdAndRelease();
    ASSERT_GE(detectable.size(), 4u);
    EXPECT_EQ(std::count(detectable.begin(), detectable.end(), false), 1)
        << "a release before the key was let go";
    EXPECT_FALSE(detectable.back());

    // The server's default, for contrast: each repeat is a release and a
    // press.
    ASSERT_TRUE(setDetectableAutoRepeat(m_c, false));
    const std::vector<bool> plain = holdAndRelease();
    EXPECT_GT(std::count(plain.begin(), plain.end(), false), 1);
}

}  // namespace
}  // namespace morva::platform::x11input
