/*
 * Asks the X server for its monitors and for a window's place on the root window, then returns the
 * rectangle of the monitor that suits the window best. getMonitorRectFromWindow opens a private
 * connection, collects the monitors through monitorsOf, queries the window and closes the
 * connection before it decides. The decision itself is plain arithmetic in chooseMonitor, built on
 * overlap and distance, so it works without a server. The monitor list is kept non-empty and
 * primary first, and both the fallback and the tie rule rely on that.
 */
#include "outside/corekit/monitor_rect.h"

#include "outside/corekit/monitor_choice.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace corekit {
namespace resolution {
namespace {

using detail::Area;

// xcb allocates replies with malloc and leaves them to the caller, so they must go back through
// free, not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Length of the stretch two spans share, 0 when they only touch or lie apart. A span of 200 from
// 700 and one of 800 from 0 share 700 up to 800, which is 100.
long overlap(long a, long aLength, long b, long bLength) {
    long begin = a > b ? a : b;
    long endA = a + aLength, endB = b + bLength;
    long end = endA < endB ? endA : endB;
    return end > begin ? end - begin : 0;
}

// Squared distance from the area's centre to the monitor (0 when inside).
long long distance(const Area& window, const Area& monitor) {
    long cx = window.x + window.width / 2, cy = window.y + window.height / 2;
    // Measured to the last column that belongs to the monitor. A centre at 2550 is 951 away from a
    // monitor covering columns 800 to 1599.
    long dx = cx < monitor.x ? monitor.x - cx
                             : (cx >= monitor.x + monitor.width ? cx - (monitor.x + monitor.width - 1) : 0);
    long dy = cy < monitor.y ? monitor.y - cy
                             : (cy >= monitor.y + monitor.height ? cy - (monitor.y + monitor.height - 1) : 0);
    return static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy;
}

// The active monitors, primary first; the whole screen when RandR has none.
std::vector<Area> monitorsOf(xcb_connection_t* connection, const xcb_screen_t* screen) {
    std::vector<Area> monitors;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_randr_id);
    if (extension != nullptr && extension->present) {
        // The server answers monitor requests only once the client has named
        // the version it speaks (monitors came with 1.5).
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
        bool hasMonitors = version && (version->major_version > 1 ||
                                       (version->major_version == 1 && version->minor_version >= 5));
        // Clearing the pointer skips the monitor request below, so an older server ends up with
        // the whole-screen entry.
        if (!hasMonitors) extension = nullptr;
    }
    if (extension != nullptr) {
        // The final argument 1 restricts the answer to active monitors.
        Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
            connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                Area area{it.data->x, it.data->y, it.data->width, it.data->height};
                if (area.width <= 0 || area.height <= 0) continue;
                if (it.data->primary) {
                    // Inserting in front keeps index 0 for the primary monitor, whatever place the
                    // server lists it in.
                    monitors.insert(monitors.begin(), area);
                } else {
                    monitors.push_back(area);
                }
            }
        }
    }
    // Callers take front() or index the result without a check, so at least one entry is needed.
    if (monitors.empty()) monitors.push_back(Area{0, 0, screen->width_in_pixels, screen->height_in_pixels});
    return monitors;
}

}  // namespace

RECT getMonitorRectFromWindow(HWND window) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect reports a failure through the connection object, which must still be released
    // with xcb_disconnect.
    if (connection == nullptr || xcb_connection_has_error(connection)) {
        if (connection != nullptr) xcb_disconnect(connection);
        return RECT{};
    }
    const xcb_screen_t* screen = nullptr;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The iterator only steps forward, so the screen named by the display string is found by
    // counting. If the number is out of range, screen stays null.
    for (int i = 0; screens.rem > 0; ++i, xcb_screen_next(&screens)) {
        if (i == screenNumber) screen = screens.data;
    }
    if (screen == nullptr) {
        xcb_disconnect(connection);
        return RECT{};
    }
    std::vector<Area> monitors = monitorsOf(connection, screen);

    // Errors come back with each reply, so an unknown id costs nothing more.
    auto id = static_cast<xcb_window_t>(window);
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr));
    // The geometry's own x and y are relative to the parent window. Translating the window's
    // corner (0, 0) to the root gives coordinates comparable with the monitors.
    Reply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, id, screen->root, 0, 0), nullptr));
    // screen points into data owned by the connection and must not be used after this. The replies
    // are separate allocations and stay valid.
    xcb_disconnect(connection);
    if (!geometry || !position) return detail::toRect(monitors.front());

    Area area{position->dst_x, position->dst_y, geometry->width, geometry->height};
    return detail::toRect(monitors[detail::chooseMonitor(area, monitors)]);
}

}  // namespace resolution

namespace detail {

// The first pass compares shared areas, and the second runs only when nothing is shared. A window
// at x 750, 200 wide and 100 high, over monitors split at 800 shares 50 * 100 = 5000 with the left
// and 150 * 100 = 15000 with the right, so the right one wins. Both passes use strict comparisons,
// which leaves ties with the earlier index.
size_t chooseMonitor(const Area& window, const std::vector<Area>& monitors) {
    size_t best = 0;
    long long bestShare = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const Area& monitor = monitors[i];
        long long share =
            static_cast<long long>(resolution::overlap(window.x, window.width, monitor.x, monitor.width)) *
            resolution::overlap(window.y, window.height, monitor.y, monitor.height);
        if (share > bestShare) {
            bestShare = share;
            best = i;
        }
    }
    if (bestShare > 0) return best;
    // A squared distance is not negative, so -1 marks that no monitor has been measured yet.
    long long nearest = -1;
    for (size_t i = 0; i < monitors.size(); ++i) {
        long long d = resolution::distance(window, monitors[i]);
        if (nearest < 0 || d < nearest) {
            nearest = d;
            best = i;
        }
    }
    return best;
}

RECT toRect(const Area& area) {
    return RECT{area.x, area.y, area.x + area.width - 1, area.y + area.height - 1};
}

}  // namespace detail
}  // namespace corekit
