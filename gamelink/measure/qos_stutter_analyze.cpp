/*
 * Measures how much of an interval a stream spent in stutter gaps and returns one event when the
 * interval closes. analyze is the entry: processFrameData adds each record to the running
 * counters, and once a good frame lies far enough from the interval's start, processIntervalData
 * turns the counters into statistics. The event also goes to the analytics sink as text.
 * resetInterval comes last because it clears the members the statistics are read from, and it
 * carries a time reference over to the next interval.
 */
#include "gamelink/measure/qos_stutter_analyze.h"

#include <algorithm>
#include <string>

#include "outside/lumeta/lumeta_pipeline.h"
#include "gamelink/report/report_log.h"

namespace cg::client::game {

namespace {

// The index order is the one StutterStats uses for averages and maxima, with the total at 8.
void periodsOf(const _frame_info_t* r, int64_t out[9]) {
    const int64_t v[9] = {r->pts_ets,   r->ets_dts,   r->dts_sts,   r->rtt,  r->rts_rts0,
                          r->rts0_dts0, r->dts0_dts1, r->dts1_pts0, r->total};
    std::copy(v, v + 9, out);
}

}  // namespace

CGQoSStutterAnalyze::CGQoSStutterAnalyze(QoSSinks sinks) : m_sinks(std::move(sinks)) {}

// Returns false only for null arguments and then changes nothing. Any nonzero loss sets *lost,
// though only 1 to 4 have a counter.
bool CGQoSStutterAnalyze::processFrameData(const _frame_info_t* r, bool* lost) {
    if (!r || !lost) return false;
    if (r->loss == 0) {
        // Zero means no reference yet; the first good frame supplies it, and resetInterval may
        // replace it later.
        if (m_refClient == 0) m_refClient = r->rts;
        if (m_refServer == 0) m_refServer = r->pts;
        // How much further the client clock has moved since the reference than the server clock.
        // With references 1000 and 500, a frame with pts0 1100 and pts 530 gives 100 - 30 = 70,
        // which is over the limit of 50.
        const int64_t excess = (r->pts0 - m_refClient) - (r->pts - m_refServer);
        // A status 4 record just before excuses a late frame, but a loss of status 1 to 3 since
        // the last good frame rules out the smooth branch whatever the excess.
        if (!m_lossSinceGood && (excess <= 50 || m_prevWasStatus4)) {
            m_smoothTime += r->pts0 - m_lastGoodPts0;
        } else if (static_cast<uint64_t>(r->pts0) >= static_cast<uint64_t>(m_lastGoodPts0) &&
                   m_lastGoodPts0 != 0) {
            // Measured from the last good frame, so it spans the lost ones between: good at 1000,
            // lost at 1016, good at 1033 gives a gap of 33 ms.
            const int64_t gap = r->pts0 - m_lastGoodPts0;
            m_stutterTime += gap;
            m_stutterFrames += 1;
            m_largestGap = std::max(m_largestGap, gap);
            if (gap >= 5000)
                GAMELINK_LOG(
                    REPORT_LOG_INFO, "CGQoSStutterAnalyze::processFrameData",
                    "current frame stutter time:%lld ms, current frame timestamp.pts0:%lld, last_pts0:%lld",
                    static_cast<long long>(gap), static_cast<long long>(r->pts0),
                    static_cast<long long>(m_lastGoodPts0));
        }
        m_lossSinceGood = false;
        Periods p;
        periodsOf(r, p.v);
        for (int i = 0; i < 9; ++i) m_maxima[i] = std::max(m_maxima[i], p.v[i]);
        // Sorted by total, so that processIntervalData can take the slowest frames from the end.
        m_periods.emplace(r->total, p);
        m_lastGoodPts0 = r->pts0;
        // The frame with the smallest excess, the least delayed one, is kept as the candidate for
        // the next interval's reference.
        if (excess < m_smallestExcess) {
            m_bestPts0 = r->pts0;
            m_bestPts = r->pts;
            m_smallestExcess = excess;
        }
    } else if (r->loss == 1) {
        ++m_status1;
        m_lossSinceGood = true;
    } else if (r->loss == 2) {
        ++m_status2;
        m_lossSinceGood = true;
    } else if (r->loss == 3) {
        ++m_status3;
        m_lossSinceGood = true;
    } else if (r->loss == 4) {
        // Unlike the other losses this leaves m_lossSinceGood alone; it acts on the next record
        // through m_prevWasStatus4.
        ++m_status4;
    }
    if (m_intervalStart == 0) m_intervalStart = r->pts0;
    if (m_frames == 0) m_firstIndex = r->index;
    ++m_frames;
    m_bytes += r->len;
    // Set after the smoothness test above, which needs the value of the previous record.
    m_prevWasStatus4 = r->loss == 4;
    *lost = r->loss != 0;
    return true;
}

bool CGQoSStutterAnalyze::processIntervalData(const _frame_info_t* r, StutterStats* s) {
    if (!r || !s) return false;
    const double elapsed = static_cast<double>(r->pts0 - m_intervalStart);
    // Every rate below divides by the elapsed time, so an interval of no length gives no
    // statistics.
    if (elapsed == 0) return false;
    const double seconds = elapsed / 1000;
    *s = StutterStats{};
    // Both rates are cut off, not rounded: 3100 ms of gaps in 61000 ms give 5 percent and 508 per
    // ten thousand.
    s->stutterRate = static_cast<uint32_t>(m_stutterTime / elapsed * 100);
    s->stutterRate10k = static_cast<uint32_t>(m_stutterTime / elapsed * 10000);
    s->bytesPerSecond = static_cast<uint64_t>(m_bytes / seconds);
    s->fps = static_cast<uint64_t>((m_frames - m_status4 - m_status1 - m_status3) / seconds);
    // A tenth of the good frames, rounded down: 95 frames give 9, and fewer than 10 give 0, which
    // leaves the averages at zero.
    const int64_t k = static_cast<int64_t>(m_periods.size()) * 10 / 100;
    if (k > 0) {
        int64_t sums[9] = {};
        int64_t taken = 0;
        for (auto it = m_periods.rbegin(); it != m_periods.rend() && taken < k; ++it, ++taken)
            for (int i = 0; i < 9; ++i) sums[i] += it->second.v[i];
        for (int i = 0; i < 9; ++i) s->averages[i] = static_cast<uint64_t>(sums[i] / k);
    }
    for (int i = 0; i < 9; ++i) s->maxima[i] = static_cast<uint64_t>(m_maxima[i]);
    s->lostClientQueue = m_status1;
    s->lostNonClient = m_status2;
    s->lostClientNonDecodable = m_status3;
    s->lostClientNonRenderable = m_status4;
    s->stutterFrames = m_stutterFrames;
    s->firstIndex = m_firstIndex;
    s->frameCount = m_frames;
    s->firstPts0 = m_refClient;
    s->firstPts = m_refServer;
    // Rounds to the nearest second: 61499 gives 61 and 61500 gives 62.
    s->mpts0 = (static_cast<uint64_t>(m_lastGoodPts0) + 500) / 1000;
    s->decodeRenderMesh = static_cast<uint32_t>(r->decode_render_mesh);
    GAMELINK_LOG(REPORT_LOG_INFO, "CGQoSStutterAnalyze::processIntervalData",
                 "s_time:%lld ms(%lld ms), e_time:%lld ms, s_rate:%d, frame:%lld, lost cli queue:%lld, non "
                 "decode:%lld, non render:%lld, lost non cli:%lld, s_frame_count:%lld, d_pts0 max:%lld, "
                 "dec_ren_mesh:%d, first_index:%lld,f_pts0 f_pts(%lld %lld).",
                 static_cast<long long>(m_stutterTime), static_cast<long long>(m_smoothTime),
                 static_cast<long long>(elapsed), static_cast<int>(s->stutterRate),
                 static_cast<long long>(m_frames), static_cast<long long>(m_status1),
                 static_cast<long long>(m_status3), static_cast<long long>(m_status4),
                 static_cast<long long>(m_status2), static_cast<long long>(m_stutterFrames),
                 static_cast<long long>(m_largestGap), r->decode_render_mesh,
                 static_cast<long long>(m_firstIndex), static_cast<long long>(m_refClient),
                 static_cast<long long>(m_refServer));
    return true;
}

std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent> CGQoSStutterAnalyze::analyze(const _frame_info_t* r) {
    bool lost = false;
    if (!processFrameData(r, &lost)) return nullptr;
    // Only a good frame with a nonzero rts can close the interval; other records arriving past its
    // length are still counted in it.
    if (lost || r->rts == 0 || r->pts0 - m_intervalStart < kIntervalMs) return nullptr;
    StutterStats stats;
    if (!processIntervalData(r, &stats)) return nullptr;
    auto event = CGQoSRptEvtFactory::CreateFrameStutterRptEvt(
        identity, m_sinks.clientVersion ? m_sinks.clientVersion() : std::string(),
        m_sinks.timeS ? m_sinks.timeS() : 0, &stats);
    if (!event) return nullptr;  // the interval stays open; the next good frame tries again
    // Added before the text is built, so the analytics event carries the stream fields as well.
    event->addInt32("stream_id", r->id);
    event->addInt32("codec_type", r->codec);
    event->addInt32("width", r->width);
    event->addInt32("height", r->height);

    std::string text;
    for (const auto& field : event->fields) {
        // Each field that is set becomes one pair, so stutter_rate with value 5 reads
        // ana_stutter_rate=5.
        if (field->type() == CfVaultRptNameSpace::kFieldUnset) continue;
        // The analytics side appends this text to its own pairs as it
        // stands, so a '&', '=' or space inside a value (a version, a game
        // id) would split or corrupt the pairs: names and values are
        // URL-encoded as that side encodes its own.
        if (!text.empty()) text += "&";
        text += lumeta::urlEncode(std::string("ana_") + field->name());
        text += "=";
        text += lumeta::urlEncode(field->valueText());
    }
    if (m_sinks.analytics) m_sinks.analytics("EVENT_ANALYZE_STUTTER", text.c_str());
    resetInterval(r);
    return event;
}

void CGQoSStutterAnalyze::resetInterval(const _frame_info_t* closing) {
    m_frames = m_status1 = m_status2 = m_status3 = m_status4 = 0;
    m_bytes = m_stutterTime = m_stutterFrames = m_smoothTime = m_largestGap = 0;
    std::fill(std::begin(m_maxima), std::end(m_maxima), 0);
    m_lossSinceGood = m_prevWasStatus4 = false;
    // The closing frame ends one interval and starts the next, so the intervals adjoin and the
    // next gap is measured from it.
    m_intervalStart = m_lastGoodPts0 = closing->pts0;
    m_periods.clear();
    // Without a usable candidate the old reference stays; a zero is refused because
    // processFrameData reads it as unset.
    if (m_smallestExcess != kNoExcess && m_bestPts0 != 0 && m_bestPts != 0) {
        m_refClient = m_bestPts0;
        m_refServer = m_bestPts;
    }
    m_bestPts0 = closing->pts0;
    m_bestPts = closing->pts;
    // Makes the next good frame with an excess below kNoExcess replace the closing frame's times
    // as candidate.
    m_smallestExcess = kNoExcess;
}

}  // namespace cg::client::game
