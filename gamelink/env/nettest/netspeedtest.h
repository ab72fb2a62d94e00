#pragma once

// The speed test: the download rate (bandwidth engine), then the connect
// latency (latency engine) against one host and port, each reported as
// largest, smallest and average.
//
// Threads: start and stop from the caller's thread. onSpeedTestStart,
// onSpeedTestFinish and onSpeedTestError come from the test's service
// thread, the three results from its network manager's window thread; stop
// waits for both, so it must not be called from a callback.

#include "gamelink/gamelink_export.h"

#include <cstdint>

namespace cg {
namespace client {
namespace env {

// The port the player's speed-test servers listen on.
constexpr unsigned kNetSpeedTestDefaultPort = 20007;

class NetSpeedTestCallback {
public:
    virtual ~NetSpeedTestCallback() = default;
    virtual void onSpeedTestStart() = 0;
    // bit/s; all 0 when no rate sample arrived.
    virtual void onDownloadResult(uint32_t largest, uint32_t smallest, uint32_t average) = 0;
    virtual void onUploadResult(uint32_t largest, uint32_t smallest, uint32_t average) = 0;
    // ms, when at least one connect completed.
    virtual void onLatencyResult(uint32_t largest, uint32_t smallest, uint32_t average) = 0;
    // The end of a test that was neither stopped nor failed.
    virtual void onSpeedTestFinish() = 0;
    // kNetTestModule with kNetTestErrorHelperInit (set-up), kNetTestErrorStart
    // (subCode 1) or kNetTestErrorLatency (no connect of the latency phase
    // completed); the test ends without a finish.
    virtual void onSpeedTestError(int module, int code, int subCode, const char* msg) = 0;
};

class GAMELINK_API INetSpeedTest {
public:
    virtual ~INetSpeedTest() = default;
    // Needs a host, 1 <= port <= 65535, a callback, and no earlier test that
    // has not been stopped; false otherwise. Measures on that port.
    virtual bool start(const char* host, unsigned port, NetSpeedTestCallback* callback) = 0;
    // Ends a running test (no finish follows) and waits for its thread;
    // needed after every test before the next start.
    virtual void stop() = 0;
};

class GAMELINK_API NetSpeedTestFactory {
public:
    // The process-wide test, built on first use, destroyed at exit.
    static INetSpeedTest* instance();
};

}  // namespace env
}  // namespace client
}  // namespace cg
