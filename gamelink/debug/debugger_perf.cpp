/*
 * Packs one performance sample into a DebuggerPerfData message, serializes it and passes the bytes
 * to the write inherited from DebuggerBase as one DDT_PERF record of sub-type 0. The implementing
 * class is visible only here: callers get it from the factory as an IDebuggerPerf and hand it back
 * to the factory, which leaves the clean-up to releaseDebugger.
 */
#include "gamelink/debug/debugger_perf.h"

#include <string>

#include "gamelink/debug/debugger_base.h"
#include "gamelink/debug/debugger_release.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {

class DebuggerPerfImpl : public DebuggerBase<IDebuggerPerf> {
public:
    DebuggerPerfImpl() : DebuggerBase("perf.morvadmp") {}

    bool writePerf(int64_t ptsEts, int64_t etsDts, int64_t dtsSts, int64_t rtt, int64_t rtsRts0,
                   int64_t rts0Dts0, int64_t dts0Dts1, int64_t dts1Pts0, int64_t fps, int64_t bitrate,
                   int64_t cpu, int64_t ram, int64_t handle) override {
        DebuggerPerfData perf;
        DebuggerFrameInfoPeriodData* period = perf.mutable_period();
        period->set_pts_ets(ptsEts);
        period->set_ets_dts(etsDts);
        period->set_dts_sts(dtsSts);
        period->set_rtt(rtt);
        period->set_rts_rts0(rtsRts0);
        period->set_rts0_dts0(rts0Dts0);
        period->set_dts0_dts1(dts0Dts1);
        period->set_dts1_pts0(dts1Pts0);
        // The cast keeps the low 32 bits, so 4294967356 would be stored as 60.
        perf.set_fps(static_cast<int32_t>(fps));
        perf.set_bitrate(static_cast<int32_t>(bitrate));
        perf.set_cpu(cpu);
        perf.set_ram(ram);
        perf.set_handle(handle);
        // Held in a named local because write is given a pointer into it.
        const std::string bytes = perf.SerializeAsString();
        return write(DDT_PERF, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
};

IDebuggerPerf* DebuggerPerfFactory::create() { return new DebuggerPerfImpl; }

void DebuggerPerfFactory::release(IDebuggerPerf* debugger) { releaseDebugger(debugger); }

}  // namespace cg::client::debug
