#pragma once

// How the offered lists are built from the card's modes and the cloud's
// lists. Order: resolutions greatest first by (width, height); frame rates
// greatest first.

#include "gamelink/cloudconfig/cloud_config_types.h"

#include <cstdint>
#include <vector>

namespace cg {
namespace client {

// The modes as a graphics card lists them, with entries equal to their
// predecessor removed (only adjacent ones; the order is kept), logged.
std::vector<config::Resolution> supportedResolutionsOf(std::vector<config::Resolution> raw);

// The resolutions offered to the user. cardModes is greatest first. The
// two lists are merged (duplicates dropped) and kept within the bounds they
// share: at most the smaller of their greatest entries and at least the
// greater of their smallest, width and height each. When nothing is left
// the card's modes are offered; when the card gives no mode at all, the
// built-in resolution list (there are no bounds to take from the card).
std::vector<config::Resolution> offeredResolutions(const std::vector<config::Resolution>& cardModes,
                                                   std::vector<config::Resolution> cloudList);

// The cloud's frame rates sorted greatest first (duplicates stay), or the
// built-in ones (60, 30) when the cloud gives none.
std::vector<uint32_t> offeredFramerates(std::vector<uint32_t> cloudList);

}  // namespace client
}  // namespace cg
