#pragma once

// Display modes of the graphics card, from the X server's RandR extension.

#include "outside/corekit/corekit_export.h"

#include <cstdint>
#include <vector>

namespace corekit {
namespace resolution {

struct ResolutionSize {
    uint32_t width = 0;  // pixels
    uint32_t height = 0;
};

// Replaces list by the modes of every connected output of the display
// ($DISPLAY), in the server's order (a mode two outputs share appears
// twice). answered is true when the server could be asked; without a
// display, or without RandR, the list stays empty. Any thread may call:
// each call uses a connection of its own.
COREKIT_API void getGraphicCardSupportedResolutionsList(std::vector<ResolutionSize>& list, bool& answered);

}  // namespace resolution
}  // namespace corekit
