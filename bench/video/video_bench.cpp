// Video decode benchmark.
//
// 1. 1080p60 H.264 decode on one core: the moving test pattern encoded once
//    with OpenH264, then decoded by each software back end of the decoder
//    front end in turn (OpenH264, libavcodec, the QxVpxDec stand-in over
//    libavcodec), single-threaded, the process pinned to one CPU. Prints
//    frames per second and time per frame p50/p99, and each back end's
//    speed against OpenH264 measured in the same run.
// 2. Receive-to-decoded latency through the rate control and the decoder
//    (frame record rts -> dts1) with frames arriving at 60 fps and the
//    process pinned to two CPUs. The network leg is not in this figure:
//    play_session measures the whole path over the local testbed.
//
// A row whose run lost frames or failed says so and prints no figure.
//
// Usage: video_bench [frames]   (default 240)

#include "gamelink/base/time.h"
#include "bench/support/percentile.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/video/rate_control.h"
#include "gamelink/video/video_decoder.h"
#include "tests/peers/media/test_pattern.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;

// The CPUs the process may use at start, before any pinning.
cpu_set_t g_allowed;

bool pinToCpus(int count) {
    const cpu_set_t& allowed = g_allowed;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < count; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &pinned);
            ++taken;
        }
    return taken == count && sched_setaffinity(0, sizeof(pinned), &pinned) == 0;
}

struct DecodeCount {
    int pictures = 0;
    int64_t wrongNumbers = 0;
    int64_t expected = 0;
};

void onPicture(int, void* planes[4], int strides[4], void* user) {
    auto* c = static_cast<DecodeCount*>(user);
    if (planes[0] == nullptr) return;
    const int64_t shown =
        media::readTestPatternNumber(static_cast<const uint8_t*>(planes[0]), strides[0], kWidth, kHeight);
    if (shown != c->expected % media::testPatternPeriod(kWidth, kHeight)) ++c->wrongNumbers;
    ++c->pictures;
}

struct DecodeRow {
    std::string kind;
    bool ok = false;
    std::string failure;
    double fps = 0, p50 = 0, p99 = 0;
};

DecodeRow decodeRun(const char* kind, const std::vector<media::EncodedFrame>& stream) {
    DecodeRow row;
    row.kind = kind;
    DecodeCount count;
    VideoDecoderHandle* h = video_decoder_open(kind, 0, kWidth, kHeight, kFps, nullptr, onPicture, &count);
    if (h == nullptr) {
        row.failure = "FAILED: decoder did not open";
        return row;
    }
    std::vector<double> ms;
    ms.reserve(stream.size());
    const auto start = Clock::now();
    for (size_t i = 0; i < stream.size(); ++i) {
        count.expected = static_cast<int64_t>(i);
        const auto t0 = Clock::now();
        const int r = video_decoder_decode(h, stream[i].data.data(), static_cast<int>(stream[i].data.size()));
        const auto t1 = Clock::now();
        if (r < 0) {
            row.failure = "FAILED: decode error at frame " + std::to_string(i);
            video_decoder_close(h);
            return row;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    video_decoder_close(h);
    if (count.pictures != static_cast<int>(stream.size()) || count.wrongNumbers != 0) {
        row.failure = "FAILED: " + std::to_string(count.pictures) + " of " + std::to_string(stream.size()) +
                      " pictures, " + std::to_string(count.wrongNumbers) + " wrong";
        return row;
    }
    row.ok = true;
    row.fps = stream.size() / total;
    row.p50 = bench_support::percentile(ms, 0.50);
    row.p99 = bench_support::percentile(ms, 0.99);
    return row;
}

// The session's side of the latency run: stamps and frees every record.
class LatencyOwner : public cg::client::game::GameVideoDecoderCallback {
public:
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (planes[0] != nullptr && info->loss == 0)
            m_latency.push_back(static_cast<double>(info->dts1 - info->rts));
        else
            ++m_notDecoded;
        ++m_records;
        cg::client::game::FrameInfoManager::instance().closeInfo(info);
        m_cv.notify_all();
    }
    void onVideoFormatChanged(int, int, int) override {}
    bool waitFor(int records, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_records >= records; });
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<double> m_latency;
    int m_notDecoded = 0;
    int m_records = 0;
};

std::vector<uint8_t> payload(int64_t index, const media::EncodedFrame& f) {
    using namespace cg::client::game;
    std::vector<uint8_t> p(frame::kVideoHeaderLength + f.data.size(), 0);
    frame::writeU16(p.data(), frame::kVideoHeaderVersion);
    p[3] = 1;
    frame::writeU32(p.data() + 4, static_cast<uint32_t>(index));
    frame::writeU16(p.data() + 40, kWidth);
    frame::writeU16(p.data() + 42, kHeight);
    p[44] = f.idr ? 1 : 2;
    frame::writeU32(p.data() + frame::kVideoOffsetDataLength, static_cast<uint32_t>(f.data.size()));
    std::copy(f.data.begin(), f.data.end(), p.begin() + frame::kVideoHeaderLength);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 240;
    CPU_ZERO(&g_allowed);
    sched_getaffinity(0, sizeof(g_allowed), &g_allowed);
    std::printf(
        "video_bench: %d frames of 1920x1080 H.264 (detailed test pattern, OpenH264 encoder, 8 Mbit/s, IDR "
        "every 120)\n",
        frames);
    auto encoder = media::makeH264PatternEncoder(kWidth, kHeight, kFps, 8000000, true);
    if (!encoder) {
        std::printf("FAILED: no H.264 encoder\n");
        return 1;
    }
    std::vector<media::EncodedFrame> stream = media::encodePatternStream(*encoder, 0, frames, 120);
    if (stream.size() != static_cast<size_t>(frames)) {
        std::printf("FAILED: encoding the stream\n");
        return 1;
    }
    size_t bytes = 0;
    for (const auto& f : stream) bytes += f.data.size();
    std::printf("stream: %zu bytes, %.1f KiB per frame\n\n", bytes, bytes / 1024.0 / frames);

    bool allOk = true;
    if (!pinToCpus(1)) std::printf("warning: could not pin to one CPU\n");
    std::printf("1080p60 H.264 decode, one core\n");
    std::printf("%-18s %10s %10s %10s %12s\n", "back end", "fps", "p50 ms", "p99 ms", "vs OpenH264");
    const char* kinds[] = {"sw_dec_open_avc", "sw_dec_mf_avc", "sw_dec_qx_avc"};
    double baseline = 0;
    for (const char* kind : kinds) {
        DecodeRow row = decodeRun(kind, stream);
        if (!row.ok) {
            std::printf("%-18s %s\n", kind, row.failure.c_str());
            allOk = false;
            continue;
        }
        if (baseline == 0 && std::string(kind) == "sw_dec_open_avc") baseline = row.fps;
        if (baseline > 0)
            std::printf("%-18s %10.1f %10.2f %10.2f %11.2fx\n", kind, row.fps, row.p50, row.p99,
                        row.fps / baseline);
        else
            std::printf("%-18s %10.1f %10.2f %10.2f %12s\n", kind, row.fps, row.p50, row.p99, "n/a");
    }

    std::printf("\nreceive-to-decoded latency (rate control + decoder), 60 fps arrivals, two cores\n");
    if (!pinToCpus(2)) std::printf("warning: could not pin to two CPUs\n");
    {
        using namespace cg::client::game;
        LatencyOwner owner;
        RateControl rc;
        RateControlOpenParam p{};
        p.deviceId = p.userId = p.sessionKey = p.cgsIp = p.option = p.gameId = "bench";
        p.proxyIp = "127.0.0.1";
        p.proxyPort = 1;
        p.launchMode = 2;
        p.fps = kFps;
        p.videoCallback = &owner;
        p.rateControlPort = 1;  // nothing listens: IDR requests fail fast
        rc.open(p);
        std::vector<std::vector<uint8_t>> payloads;
        for (int i = 0; i < frames; ++i) payloads.push_back(payload(i, stream[i]));
        auto next = Clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(next);
            rc.onVideo(payloads[i].data(), time_ms());
            next += std::chrono::microseconds(1000000 / kFps);
        }
        const bool complete = owner.waitFor(frames, 60000);
        rc.closeAll();
        std::lock_guard<std::mutex> lock(owner.m_mutex);
        if (!complete || owner.m_notDecoded != 0 || static_cast<int>(owner.m_latency.size()) != frames) {
            std::printf("FAILED: %zu of %d frames decoded, %d dropped or lost\n", owner.m_latency.size(),
                        frames, owner.m_notDecoded);
            allOk = false;
        } else {
            std::printf("p50 %.0f ms, p99 %.0f ms over %d frames (ms clock)\n",
                        bench_support::percentile(owner.m_latency, 0.5),
                        bench_support::percentile(owner.m_latency, 0.99), frames);
        }
    }
    std::printf(
        "receive-to-decoded through the relay proxy and the game protocol: the receive->decoded row of "
        "taskset -c 0,1 build/dev/bench/play_session 10 1920 1080\n");
    return allOk ? 0 : 1;
}
