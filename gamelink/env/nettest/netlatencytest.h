#pragma once

// The network latency test: five timed TCP connects to a host and port, the
// average in ms delivered to the caller's callback.
//
// Threads: start, stop and isRunning from the caller's thread; the callback
// runs on the test's worker thread, and stop (which joins that thread) must
// not be called from it.

#include "gamelink/gamelink_export.h"

#include <cstdint>

namespace cg {
namespace client {
namespace env {

class NetLatencyTestCallback {
public:
    virtual ~NetLatencyTestCallback() = default;
    // The average set-up time in ms of the connects that completed, or -1
    // when none completed within its time-out.
    virtual void onLatencyTestResult(int64_t latencyMs) = 0;
    // Not used by the latency test; kept for the callback's layout.
    virtual void onLatencyTestError(int module, int code, int subCode, const char* msg) = 0;
};

class GAMELINK_API INetLatencyTest {
public:
    virtual ~INetLatencyTest() = default;
    // host: dotted IPv4. False on an empty host or a failed start; true
    // without effect while a test exists (until stop).
    virtual bool start(const char* host, int port, NetLatencyTestCallback* callback) = 0;
    // Ends a running test and waits for its worker; no callback follows.
    virtual void stop() = 0;
    // True from a successful start until stop, also after the result.
    virtual bool isRunning() = 0;
};

class GAMELINK_API NetLatencyTestFactory {
public:
    // A new idle test, owned by the caller until release.
    static INetLatencyTest* create();
    // Deletes a stopped test; null is ignored.
    static void release(INetLatencyTest* test);
};

}  // namespace env
}  // namespace client
}  // namespace cg
