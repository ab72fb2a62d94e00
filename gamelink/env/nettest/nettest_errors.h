#pragma once

// The texts the network tests hand to their callbacks' error slots with the
// kNetTest* codes (module kNetTestModule) of gamelink/base/gamelink_errors.h.

#include "gamelink/base/gamelink_errors.h"

namespace cg {
namespace client {
namespace env {

// The texts that go with the codes.
constexpr const char* kNetTestTextHelperInit = "init net helper failed";
constexpr const char* kNetTestTextStart = "start speed test failed";
constexpr const char* kNetTestTextLatency = "latency measure failed";

}  // namespace env
}  // namespace client
}  // namespace cg
