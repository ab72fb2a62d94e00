/*
 * Copies one frame record into the stream, timestamp and period parts of a DebuggerFrameInfoData,
 * value by value and without calculating anything. The mutable accessors create a part that is
 * absent, so all three exist afterwards even for a zeroed record.
 */
#include "gamelink/debug/frame_info_fill.h"

namespace cg::client::debug {

void fillFrameInfo(const frame_info_t& info, DebuggerFrameInfoData* out) {
    DebuggerFrameInfoStreamData* stream = out->mutable_stream();
    stream->set_id(info.id);
    stream->set_codec(info.codec);
    stream->set_width(info.width);
    stream->set_height(info.height);
    stream->set_fps(info.fps);
    stream->set_rc(info.rc);
    stream->set_param(info.param);
    stream->set_index(info.index);
    stream->set_len(info.len);
    stream->set_loss(info.loss);
    stream->set_slice(info.slice);

    DebuggerFrameInfoTimeStampData* stamps = out->mutable_timestamp();
    stamps->set_pts_abs(info.pts_abs);
    stamps->set_pts(info.pts);
    stamps->set_ets(info.ets);
    stamps->set_dts(info.dts);
    stamps->set_sts(info.sts);
    stamps->set_rts(info.rts);
    stamps->set_rts0(info.rts0);
    stamps->set_dts0(info.dts0);
    stamps->set_dts1(info.dts1);
    stamps->set_pts0(info.pts0);

    // The periods are not derived from the stamps above, so the record must already have them
    // filled in; otherwise a zeroed record yields zeros here.
    DebuggerFrameInfoPeriodData* period = out->mutable_period();
    period->set_pts_ets(info.pts_ets);
    period->set_ets_dts(info.ets_dts);
    period->set_dts_sts(info.dts_sts);
    period->set_rtt(info.rtt);
    period->set_rts_rts0(info.rts_rts0);
    period->set_rts0_dts0(info.rts0_dts0);
    period->set_dts0_dts1(info.dts0_dts1);
    period->set_dts1_pts0(info.dts1_pts0);
    // Set here, whereas writePerf leaves it unset in the same message type.
    period->set_total(info.total);
}

}  // namespace cg::client::debug
