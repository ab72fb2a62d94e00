#pragma once

// Time limits of the network tests, process-wide. The defaults are the
// product's; tests shorten them before they start a test. A test reads them
// when it starts, so a change does not affect a test already running.

#include <cstdint>

namespace cg {
namespace client {
namespace env {

struct NetTestTimings {
    int64_t latencyAttemptTimeoutMs = 1000;  // one timed connect
    int64_t downloadDurationMs = 5000;       // the bandwidth test's transfers
    int64_t downloadSetupLimitMs = 15000;    // one transfer's repeated set-up
};

// A copy of the current limits; any thread.
NetTestTimings netTestTimings();
// Replaces the limits; any thread.
void setNetTestTimings(const NetTestTimings& timings);

}  // namespace env
}  // namespace client
}  // namespace cg
