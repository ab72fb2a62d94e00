#pragma once

// The performance record of the last second and its once-a-second listener.
//
// _perf_info_t is copied out whole by IProcess::getPerfData: 113 bytes, the
// nine periods (ms), three stream facts, seven reserved ints and a flag, in
// this order and without padding, because the player reads it across the
// library boundary.

#include <cstdint>

#pragma pack(push, 1)
struct _perf_info_t {
    // Averages over the good frames of the second, ms.
    int64_t pts_ets;
    int64_t ets_dts;
    int64_t dts_sts;
    int64_t rtt;
    int64_t rts_rts0;
    int64_t rts0_dts0;
    int64_t dts0_dts1;  // decode time
    int64_t dts1_pts0;  // render wait
    // The eight averages summed with rtt halved (rounded).
    int64_t total;
    int32_t id;     // stream id of the latest record
    int32_t codec;  // 0 none yet, 1 H.264, 2 H.265
    int32_t decode_render_mesh;
    int32_t reserved[7];  // always 0
    uint8_t flag;         // always 0
};
#pragma pack(pop)
static_assert(sizeof(_perf_info_t) == 113, "the player reads 28 ints and a flag byte");

namespace cg::client::game {

class PerfDataListener {
public:
    // Once per cycle on the provider's update thread, under its listener
    // mutex: the listener must not add or remove listeners from here.
    // memoryMiB is the resident set in MiB, handles the open descriptors.
    virtual void onPerfData(const _perf_info_t* record, int bitrate, int fps, int cpu, int memoryMiB,
                            int handles) = 0;

protected:
    ~PerfDataListener() = default;
};

}  // namespace cg::client::game
