/*
 * Tests the monitor lookup in two ways: against a private X server with a single 1600 x 900
 * screen, and as pure arithmetic on made-up monitor lists. The server tests create real windows on
 * one connection while the function under test opens another through DISPLAY. The last test points
 * DISPLAY at a display that cannot be reached and expects zeros.
 */
#include "outside/corekit/monitor_rect.h"

#include "outside/corekit/monitor_choice.h"

#include "platform/display/xvfb_server.h"

#include <gtest/gtest.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using morva::platform::testing::XvfbServer;

class MonitorRect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.running());
        // The function under test takes no display argument and finds the server through this
        // variable, so it must be set before any lookup.
        setenv("DISPLAY", m_server.display().c_str(), 1);
        m_connection = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(m_connection));
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        free(xcb_randr_query_version_reply(m_connection, xcb_randr_query_version(m_connection, 1, 5),
                                           nullptr));
    }
    void TearDown() override {
        if (m_connection != nullptr) xcb_disconnect(m_connection);
    }

    // Creates a child of the root, so x and y are already root-window coordinates. The window is
    // never mapped, as the lookup needs only its geometry.
    xcb_window_t window(int16_t x, int16_t y, uint16_t width, uint16_t height) {
        xcb_window_t id = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, id, m_root, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(m_connection);
        // The server handles one connection's requests in order, so this reply proves that the
        // window exists. Without the wait, the lookup's own connection could ask for the id too
        // early.
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection),
                                       nullptr));  // round trip
        return id;
    }

    // As a member, the server starts before SetUp and is destroyed after TearDown has closed the
    // connection.
    XvfbServer m_server{"1600x900x24"};
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
};

bool same(const corekit::RECT& r, long left, long top, long right, long bottom) {
    return r.left == left && r.top == top && r.right == right && r.bottom == bottom;
}

TEST_F(MonitorRect, OneScreenHoldsEveryWindow) {
    corekit::RECT inside = corekit::resolution::getMonitorRectFromWindow(window(100, 100, 200, 100));
    EXPECT_TRUE(same(inside, 0, 0, 1599, 899))
        << inside.left << "," << inside.top << "," << inside.right << "," << inside.bottom;
    // The window shares no pixel with the screen, so this takes the nearest-monitor path.
    corekit::RECT outside = corekit::resolution::getMonitorRectFromWindow(window(-3000, -3000, 50, 50));
    EXPECT_TRUE(same(outside, 0, 0, 1599, 899));
    // No window was created under this id, so the geometry query fails and the primary monitor is
    // returned.
    corekit::RECT unknown = corekit::resolution::getMonitorRectFromWindow(0x7ffffff);
    EXPECT_TRUE(same(unknown, 0, 0, 1599, 899));
}

TEST(MonitorChoice, LargestShareThenNearestMonitorWins) {
    using corekit::detail::Area;
    // Two monitors side by side and a third to their left, which brings in negative coordinates.
    const std::vector<Area> monitors = {{0, 0, 800, 900}, {800, 0, 800, 900}, {-1920, 100, 1920, 1080}};
    struct Case {
        const char* name;
        Area window;
        size_t monitor;
    };
    // With equal shares, columns 700 to 899 put 100 on each side of 800, and index 0 is kept.
    // Below the first, the centre (350, 1050) is 151 rows under monitor 0 but 351 columns from
    // monitor 2. The empty window shares no area anywhere, yet its centre lies inside monitor 1,
    // at distance 0.
    const Case cases[] = {
        {"inside the second", {900, 100, 200, 100}, 1},
        {"mostly on the first", {700, 100, 200, 100}, 0},
        {"mostly on the second", {750, 100, 200, 100}, 1},
        {"equal shares: the earlier", {700, 100, 200, 100}, 0},
        {"off screen to the right", {2500, 100, 100, 100}, 1},
        {"below the first", {300, 1000, 100, 100}, 0},
        {"on the left one", {-1000, 500, 100, 100}, 2},
        {"empty window inside the second", {1000, 10, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(corekit::detail::chooseMonitor(c.window, monitors), c.monitor);
    }
    // The right edge is -1920 + 1920 - 1 = -1, the column just before the neighbour at 0.
    corekit::RECT r = corekit::detail::toRect(monitors[2]);
    EXPECT_TRUE(same(r, -1920, 100, -1, 1179));
}

TEST(MonitorRectWithoutDisplay, GivesZeros) {
    setenv("DISPLAY", ":59999", 1);
    corekit::RECT r = corekit::resolution::getMonitorRectFromWindow(1);
    EXPECT_TRUE(same(r, 0, 0, 0, 0));
}

}  // namespace
