#pragma once

// The lists that apply when the cloud configuration names none.

#include "gamelink/cloudconfig/cloud_config_types.h"

#include <cstdint>
#include <vector>

namespace cg {
namespace client {
namespace config {

// 1920x1080.
const std::vector<Resolution>& builtinResolutionList();
// 60, 30.
const std::vector<uint32_t>& builtinFramerateList();
// The pixels of 3840x2160, 2560x1440, 1920x1080 and 1280x720 with 40, 35,
// 30 and 20 Mbit/s.
const std::vector<BitrateLimit>& builtinBitrateLimitList();

}  // namespace config
}  // namespace client
}  // namespace cg
