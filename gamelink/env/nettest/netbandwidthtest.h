#pragma once

// The network bandwidth test: five parallel downloads of "Test216MB.dat"
// over HTTP for five seconds; the per-second download rates (bit/s) reach
// the caller as largest, smallest and average.
//
// Threads: start, stop and isRunning from the caller's thread; callbacks run
// on the test's window thread, which stop ends (so stop must not be called
// from a callback). Only one test may measure at a time.

#include "gamelink/gamelink_export.h"

#include <cstdint>

namespace cg {
namespace client {
namespace env {

class NetBandwidthTestCallback {
public:
    virtual ~NetBandwidthTestCallback() = default;
    // bit/s. A series without samples gives 0, -1, 0 (nothing produces
    // upload samples).
    virtual void onBandwidthTestResult(int64_t downMax, int64_t downMin, int64_t downAvg, int64_t upMax,
                                       int64_t upMin, int64_t upAvg) = 0;
    // No download sample at all: kNetTestModule, kNetTestErrorNoDownload, subCode the last
    // transfer error, msg "<last error text>, <host>:<port>".
    virtual void onBandwidthTestError(int module, int code, int subCode, const char* msg) = 0;
};

class GAMELINK_API INetBandwidthTest {
public:
    virtual ~INetBandwidthTest() = default;
    // False on an empty host or a failed start; true without effect while a
    // test exists (until stop).
    virtual bool start(const char* host, int port, NetBandwidthTestCallback* callback) = 0;
    // Ends the transfers and waits for every thread of the test.
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
};

class GAMELINK_API NetBandwidthTestFactory {
public:
    static INetBandwidthTest* create();
    // Deletes a stopped test; null is ignored.
    static void release(INetBandwidthTest* test);
};

}  // namespace env
}  // namespace client
}  // namespace cg
