#pragma once

// The performance debugger: one sample of the session's frame-stage
// intervals, frame rate, bit rate and process use per period, into
// "perf.morvadmp".

#include <cstdint>

#include "gamelink/debug/debugger.h"
#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

class GAMELINK_API IDebuggerPerf : public IDebugger {
public:
    // One DebuggerPerfData record (type 5): the eight intervals, in order,
    // into the period's fields 1 to 8 (total is not set); fps and bitrate
    // keep their low 32 bits.
    virtual bool writePerf(int64_t ptsEts, int64_t etsDts, int64_t dtsSts, int64_t rtt, int64_t rtsRts0,
                           int64_t rts0Dts0, int64_t dts0Dts1, int64_t dts1Pts0, int64_t fps, int64_t bitrate,
                           int64_t cpu, int64_t ram, int64_t handle) = 0;
};

class GAMELINK_API DebuggerPerfFactory {
public:
    static IDebuggerPerf* create();
    static void release(IDebuggerPerf* debugger);
};

}  // namespace cg::client::debug
