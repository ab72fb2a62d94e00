#pragma once

// The choice of monitor for a window (internal to corekit; exported for
// its tests).

#include "outside/corekit/monitor_rect.h"

#include <cstddef>
#include <vector>

namespace corekit {
namespace detail {

struct Area {
    long x, y, width, height;  // root-window pixels
};

// Index into monitors (primary first, at least one) of the monitor sharing
// the largest part of window; ties go to the earlier one; with no shared
// part the one nearest to the window's centre.
COREKIT_API size_t chooseMonitor(const Area& window, const std::vector<Area>& monitors);

// right and bottom are the last column and row.
COREKIT_API RECT toRect(const Area& area);

}  // namespace detail
}  // namespace corekit
