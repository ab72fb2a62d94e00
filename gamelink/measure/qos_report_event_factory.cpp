/*
 * Turns the statistics of one closed stutter interval, the session identity and the version text
 * into a single report event. It keeps no state and computes nothing: the values arrive finished,
 * and the stutter analyzer appends the stream fields afterwards.
 */
#include "gamelink/measure/qos_report_event_factory.h"

namespace cg::client::game {

std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent> CGQoSRptEvtFactory::CreateFrameStutterRptEvt(
    const QoSIdentity& id, const std::string& clientVersion, int64_t timeS, const StutterStats* s) {
    // Without statistics there is no event, and the analyzer then leaves its interval open.
    if (!s) return nullptr;
    auto e = std::make_shared<CfVaultRptNameSpace::CfVaultRptEvent>();
    e->eventId = 20305;
    e->secondId = 0;
    e->thirdId = 4;
    e->time = timeS;
    e->addText("client_ip", id.clientIp.c_str());
    e->addText("proxy_ip", id.proxyIp.c_str());
    e->addText("cgs_ip", id.cgsIp.c_str());
    e->addText("process_id", id.processId.c_str());
    e->addText("thread_id", id.threadId.c_str());
    e->addText("game_id", id.gameId.c_str());
    e->addText("client_nettype", id.clientNetType.c_str());
    e->addText("client_ver", clientVersion.c_str());
    e->addUInt32("stutter_rate", s->stutterRate);
    e->addUInt32("stutter_rate_10k", s->stutterRate10k);
    e->addUInt32("decode_render_mesh", s->decodeRenderMesh);
    e->addUInt64("lost_client_queue", s->lostClientQueue);
    e->addUInt64("lost_non_client", s->lostNonClient);
    e->addUInt64("lost_client_non_decodable", s->lostClientNonDecodable);
    e->addUInt64("lost_client_non_renderable", s->lostClientNonRenderable);
    e->addUInt64("stutter_frame_count", s->stutterFrames);
    e->addUInt64("fps", s->fps);
    e->addUInt64("bitrate", s->bytesPerSecond);
    e->addUInt64("first_frame_index", s->firstIndex);
    e->addUInt64("first_pts0", s->firstPts0);
    e->addUInt64("first_pts", s->firstPts);
    e->addUInt64("frame_count", s->frameCount);
    // Names and values are paired by index alone, so this table must keep the period order of
    // StutterStats. The ninth average, the total, is left out because mpts0 comes between it and
    // the others.
    static const char* const kAverages[8] = {"pts_ets_avg",   "ets_dts_avg",  "dts_sts_avg",
                                             "rtt_avg",       "rts_rts0_avg", "rts0_dts0_avg",
                                             "dts0_dts1_avg", "dts1_pts0_avg"};
    for (int i = 0; i < 8; ++i) e->addUInt64(kAverages[i], s->averages[i]);
    e->addUInt64("mpts0", s->mpts0);
    // Index 8 is the total, the one average that the loop above does not add.
    e->addUInt64("ts_total_avg", s->averages[8]);
    // Here the total follows the other periods directly, so one table covers all nine indexes,
    // from pts_ets at 0 to total at 8.
    static const char* const kMaxima[9] = {"pts_ets_max",   "ets_dts_max",   "dts_sts_max",
                                           "rtt_max",       "rts_rts0_max",  "rts0_dts0_max",
                                           "dts0_dts1_max", "dts1_pts0_max", "ts_total_max"};
    for (int i = 0; i < 9; ++i) e->addUInt64(kMaxima[i], s->maxima[i]);
    return e;
}

}  // namespace cg::client::game
