/*
 * Keeps one process-wide set of limits behind a mutex and passes it in and out by value, so no
 * reader sees a half-replaced set.
 */
#include "gamelink/env/nettest/nettest_timings.h"

#include <mutex>

namespace cg {
namespace client {
namespace env {

namespace {
std::mutex g_mutex;  // guards g_timings
NetTestTimings g_timings;
}  // namespace

NetTestTimings netTestTimings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_timings;
}

void setNetTestTimings(const NetTestTimings& timings) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_timings = timings;
}

}  // namespace env
}  // namespace client
}  // namespace cg
