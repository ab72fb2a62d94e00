// Video decode benchmark.
//
// 1. Software decoding on one core, at the session's picture size
//    (1280x720) and at 1080p: the moving test pattern encoded once (H.264
//    with OpenH264, HEVC with libx265), then decoded by every kind of the
//    decoder front end and by libavcodec called directly ("libavcodec"
//    row: no front end, no codec library, nothing copied), single-threaded,
//    the process pinned to one CPU. Times are the process's CPU time, so
//    a busy machine's other programs do not count against a row; the rows
//    take turns over five rounds and each keeps its fastest, so a burst of
//    cache contention costs no row more than another. Prints frames per
//    CPU second, CPU time per frame p50/p99 and each kind's speed against
//    the libavcodec row; "*" marks
//    the kind a session opens first on this machine. Hardware kinds find
//    no hardware here and say so.
// 2. Receive-to-decoded latency through the rate control and the decoder
//    (frame record rts -> dts1) with frames arriving at 60 fps and the
//    process pinned to two CPUs. The network leg is not in this figure:
//    play_decode_only measures the whole path over the local testbed.
//    How many frames the path decodes depends on how fast these two cores
//    are now: where the decoder cannot keep up, the rate control drops
//    frames until the next IDR frame by design. So the row is judged
//    against its reference, measured on the same two cores right before
//    and right after it: the decoder the session opens first, decoding the
//    same frames back to back, in wall-clock time (whatever else runs on
//    those cores slows both alike). The share of the stream's 60 fps the
//    decoder alone keeps up with (at most 1) is the share the path is
//    held to, less kDecodedMargin; beside a starved reference the path
//    may drop most frames and still pass. The row fails on its own only
//    for what is broken whatever the machine: a frame recorded twice or
//    never, a frame that failed to decode, a record of a loss on a path
//    with no network.
//
// The program exits 1 only when a row failed. For steady figures give it
// a quiet pair of cores: taskset -c 6,7.
//
// Usage: video_bench [frames]   (default 240 per size)

#include "gamelink/base/time.h"
#include "bench/support/percentile.h"
#include "gamelink/report/client_name_tables.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/video/rate_control.h"
#include "gamelink/video/video_decoder.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/media/test_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the whole process in ms: every thread a decoder might use.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr int kRounds = 5;
constexpr const char* kBare = "libavcodec";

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

// What every row does with a picture: reads the frame number off the luma
// plane, so no decoder is timed without its picture being looked at.
struct DecodeCount {
    int width = 0;
    int height = 0;
    int pictures = 0;
    int64_t wrongNumbers = 0;
    int64_t expected = 0;
};

void onPicture(int, void* planes[4], int strides[4], void* user) {
    auto* c = static_cast<DecodeCount*>(user);
    if (planes[0] == nullptr) return;
    const int64_t shown =
        media::readTestPatternNumber(static_cast<const uint8_t*>(planes[0]), strides[0], c->width, c->height);
    if (shown != c->expected % media::testPatternPeriod(c->width, c->height)) ++c->wrongNumbers;
    ++c->pictures;
}

// libavcodec called directly, as the decoder kinds over it set it up: one
// thread, low delay, one picture out per access unit.
struct BareDecoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    DecodeCount* count = nullptr;

    bool open(AVCodecID id, DecodeCount* c) {
        count = c;
        const AVCodec* codec = avcodec_find_decoder(id);
        if (codec == nullptr || (context = avcodec_alloc_context3(codec)) == nullptr) return false;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->thread_count = 1;
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        return packet != nullptr && frame != nullptr && avcodec_open2(context, codec, nullptr) >= 0;
    }
    ~BareDecoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
    int decode(const uint8_t* data, int len) {
        packet->data = const_cast<uint8_t*>(data);
        packet->size = len;
        const int sent = avcodec_send_packet(context, packet);
        packet->data = nullptr;
        packet->size = 0;
        if (sent < 0) return -1;
        while (avcodec_receive_frame(context, frame) == 0) {
            void* planes[4] = {frame->data[0], frame->data[1], frame->data[2], nullptr};
            int strides[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], 0};
            onPicture(0, planes, strides, count);
            av_frame_unref(frame);
        }
        return 0;
    }
};

struct DecodeRow {
    std::string kind;
    bool opened = false;
    bool ok = false;
    std::string failure;
    double fps = 0, p50 = 0, p99 = 0;
};

// One timed pass of `stream` through the front end's `kind`, or through
// libavcodec directly for the bare row.
DecodeRow decodeRun(const std::string& kind, bool hevc, int width, int height,
                    const std::vector<media::EncodedFrame>& stream) {
    DecodeRow row;
    row.kind = kind;
    DecodeCount count;
    count.width = width;
    count.height = height;
    BareDecoder bare;
    VideoDecoderHandle* h = nullptr;
    std::function<int(const media::EncodedFrame&)> decode;
    if (kind == kBare) {
        if (!bare.open(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, &count)) {
            row.failure = "FAILED: libavcodec did not open";
            return row;
        }
        decode = [&](const media::EncodedFrame& f) {
            return bare.decode(f.data.data(), static_cast<int>(f.data.size()));
        };
    } else {
        h = video_decoder_open(kind.c_str(), 0, width, height, kFps, nullptr, onPicture, &count);
        if (h == nullptr) {
            row.failure = "did not open";
            return row;
        }
        decode = [&](const media::EncodedFrame& f) {
            return video_decoder_decode(h, f.data.data(), static_cast<int>(f.data.size()));
        };
    }
    row.opened = true;
    std::vector<double> ms;
    ms.reserve(stream.size());
    const double start = cpuMs();
    for (size_t i = 0; i < stream.size(); ++i) {
        count.expected = static_cast<int64_t>(i);
        const double t0 = cpuMs();
        const int r = decode(stream[i]);
        const double t1 = cpuMs();
        if (r < 0) {
            row.failure = "FAILED: decode error at frame " + std::to_string(i);
            if (h != nullptr) video_decoder_close(h);
            return row;
        }
        ms.push_back(t1 - t0);
    }
    const double total = (cpuMs() - start) / 1000.0;
    if (h != nullptr) video_decoder_close(h);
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

bool isHardwareKind(const std::string& kind) { return kind.find("dxva2") != std::string::npos; }

// The first of the session's kinds for this codec that opens here.
std::string sessionFirstKind(bool hevc, int width, int height) {
    DecodeCount count;
    auto tryKinds = [&](const auto& kinds) -> std::string {
        for (const char* kind : kinds) {
            VideoDecoderHandle* h =
                video_decoder_open(kind, 0, width, height, kFps, nullptr, onPicture, &count);
            if (h != nullptr) {
                video_decoder_close(h);
                return kind;
            }
        }
        return "";
    };
    return hevc ? tryKinds(cg::client::kHevcDecoderKinds) : tryKinds(cg::client::kAvcDecoderKinds);
}

// Every front-end kind of one codec beside the bare libavcodec row; false
// when a software row failed.
bool decodeTable(bool hevc, int width, int height, int frames, const char* note) {
    const char* codecName = hevc ? "HEVC" : "H.264";
    std::unique_ptr<media::TestPatternEncoder> encoder =
        hevc ? media::makeHevcPatternEncoder(width, height, kFps, width * height * 4)
             : media::makeH264PatternEncoder(width, height, kFps, width * height * 4, true);
    if (!encoder) {
        std::printf("%dx%d %s: no encoder here, skipped\n\n", width, height, codecName);
        return !hevc;  // Debian's libavcodec may lack libx265; OpenH264 is required
    }
    std::vector<media::EncodedFrame> stream = media::encodePatternStream(*encoder, 0, frames, 120);
    if (stream.size() != static_cast<size_t>(frames)) {
        std::printf("%dx%d %s: FAILED encoding the stream\n\n", width, height, codecName);
        return false;
    }
    size_t bytes = 0;
    for (const auto& f : stream) bytes += f.data.size();

    std::vector<std::string> kinds = {kBare};
    int count = 0;
    const VideoDecoderBackend* table = cg::client::video::videoDecoderBackends(&count);
    for (int i = 0; i < count; ++i) {
        const std::string kind = table[i].kind;
        const bool kindHevc = kind.find("hevc") != std::string::npos;
        if (kindHevc == hevc) kinds.push_back(kind);
    }
    const std::string first = sessionFirstKind(hevc, width, height);

    std::vector<DecodeRow> best(kinds.size());
    for (int round = 0; round < kRounds; ++round)
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (round > 0 && !best[k].ok) continue;
            DecodeRow row = decodeRun(kinds[k], hevc, width, height, stream);
            if (round == 0 || (row.ok && row.fps > best[k].fps) || !row.ok) best[k] = row;
        }

    std::printf("%dx%d %s decode, one core (%s; %.1f KiB per frame, IDR every 120)\n", width, height,
                codecName, note, bytes / 1024.0 / frames);
    std::printf("  %-20s %10s %10s %10s %14s\n", "kind", "fps (CPU)", "p50 ms", "p99 ms", "vs libavcodec");
    const double baseline = best[0].ok ? best[0].fps : 0;
    bool allOk = true;
    for (const DecodeRow& row : best) {
        const std::string label = row.kind + (row.kind == first ? " *" : "");
        if (!row.ok) {
            if (!row.opened && isHardwareKind(row.kind)) {
                std::printf("  %-20s no hardware decoder here\n", label.c_str());
                continue;
            }
            std::printf("  %-20s %s\n", label.c_str(), row.failure.empty() ? "FAILED" : row.failure.c_str());
            allOk = false;
            continue;
        }
        if (baseline > 0)
            std::printf("  %-20s %10.1f %10.2f %10.2f %13.2fx\n", label.c_str(), row.fps, row.p50, row.p99,
                        row.fps / baseline);
        else
            std::printf("  %-20s %10.1f %10.2f %10.2f %14s\n", label.c_str(), row.fps, row.p50, row.p99,
                        "n/a");
    }
    if (first.empty())
        std::printf("  no kind of a session's %s list opens here\n\n", codecName);
    else
        std::printf("  * the kind a session opens first here\n\n");
    return allOk;
}

// The session's side of the latency run: stamps and frees every record,
// counting them per frame and by outcome.
class LatencyOwner : public cg::client::game::GameVideoDecoderCallback {
public:
    explicit LatencyOwner(int frames) : m_seen(static_cast<size_t>(frames), 0) {}
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int*) override {
        using namespace cg::client::game;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (planes[0] != nullptr && info->loss == kFrameDecoded)
            m_latency.push_back(static_cast<double>(info->dts1 - info->rts));
        else if (info->loss == kFrameDroppedByClient)
            ++m_dropped;
        else
            ++m_failed;
        if (info->index >= 0 && info->index < static_cast<int64_t>(m_seen.size()))
            ++m_seen[static_cast<size_t>(info->index)];
        else
            ++m_stray;
        ++m_records;
        FrameInfoManager::instance().closeInfo(info);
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
    std::vector<double> m_latency;  // of the frames decoded, ms
    std::vector<int> m_seen;        // records per frame index
    int m_dropped = 0;              // by the rate control
    int m_failed = 0;               // decode errors, losses
    int m_stray = 0;                // records of no frame sent
    int m_records = 0;
};

// Of the decoded share of the stream, what the path may fall short of its
// reference's share: the rate control sheds load a little before the
// decoder alone would fall behind (its queue holds about 96 ms), and what
// it drops it drops until the next IDR frame.
constexpr double kDecodedMargin = 0.5;

// The reference of the latency run: the stream's frames decoded back to
// back by `kind` on the CPUs the process runs on now, frames per second of
// wall-clock time; 0 when the decoder does not open or fails.
double decoderRate(const std::string& kind, const std::vector<media::EncodedFrame>& stream) {
    DecodeCount count;
    count.width = kWidth;
    count.height = kHeight;
    VideoDecoderHandle* h =
        video_decoder_open(kind.c_str(), 0, kWidth, kHeight, kFps, nullptr, onPicture, &count);
    if (h == nullptr) return 0;
    const auto start = Clock::now();
    bool ok = true;
    for (size_t i = 0; ok && i < stream.size(); ++i) {
        count.expected = static_cast<int64_t>(i);
        ok = video_decoder_decode(h, stream[i].data.data(), static_cast<int>(stream[i].data.size())) >= 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    video_decoder_close(h);
    if (!ok || count.pictures != static_cast<int>(stream.size()) || seconds <= 0) return 0;
    return stream.size() / seconds;
}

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
    // Our lines keep their place among the libraries' ones in a log.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 240;
    CPU_ZERO(&g_allowed);
    sched_getaffinity(0, sizeof(g_allowed), &g_allowed);
    std::printf("video_bench: %d frames per picture size, moving test pattern at about 4 bits per pixel\n\n",
                frames);
    bool allOk = true;
    if (!pinToCpus(1)) std::printf("warning: could not pin to one CPU\n");
    allOk &= decodeTable(false, 1280, 720, frames, "the session's size");
    allOk &= decodeTable(false, kWidth, kHeight, frames, "1080p");
    allOk &= decodeTable(true, 1280, 720, frames, "the session's size");

    // The latency run's stream: 1080p H.264 as in the decode table.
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
    std::printf("receive-to-decoded latency (rate control + decoder), 60 fps arrivals, two cores\n");
    if (!pinToCpus(2)) std::printf("warning: could not pin to two CPUs\n");
    const std::string kind = sessionFirstKind(false, kWidth, kHeight);
    const double rateBefore = kind.empty() ? 0 : decoderRate(kind, stream);
    {
        using namespace cg::client::game;
        LatencyOwner owner(frames);
        // Takes the rate control's IDR requests, as the relay proxy would.
        media::RateControlSink rateControlPort;
        rateControlPort.start();
        RateControl rc;
        RateControlOpenParam p{};
        p.deviceId = p.userId = p.sessionKey = p.cgsIp = p.option = p.gameId = "bench";
        p.proxyIp = "127.0.0.1";
        p.proxyPort = 1;
        p.launchMode = 2;
        p.fps = kFps;
        p.videoCallback = &owner;
        p.rateControlPort = rateControlPort.port();
        rc.open(p);
        std::vector<std::vector<uint8_t>> payloads;
        for (int i = 0; i < frames; ++i) payloads.push_back(payload(i, stream[i]));
        auto next = Clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(next);
            rc.onVideo(payloads[i].data(), time_ms());
            next += std::chrono::microseconds(1000000 / kFps);
        }
        owner.waitFor(frames, 60000);
        rc.closeAll();
        const double rateAfter = kind.empty() ? 0 : decoderRate(kind, stream);
        std::lock_guard<std::mutex> lock(owner.m_mutex);
        int never = 0, twice = 0;
        for (int n : owner.m_seen) {
            never += n == 0;
            twice += n > 1;
        }
        const int decoded = static_cast<int>(owner.m_latency.size());
        const double reference = (rateBefore + rateAfter) / 2;
        const double referenceShare = std::min(1.0, reference / kFps);
        const double share = static_cast<double>(decoded) / frames;
        const double floor = referenceShare * (1 - kDecodedMargin);
        std::printf("  decoded %d of %d (%.0f %%), dropped by the rate control %d", decoded, frames,
                    100 * share, owner.m_dropped);
        if (decoded > 0)
            std::printf(", p50 %.0f ms, p99 %.0f ms (ms clock)",
                        bench_support::percentile(owner.m_latency, 0.5),
                        bench_support::percentile(owner.m_latency, 0.99));
        std::printf(
            "\n  reference: %s alone on these cores %.0f fps (before %.0f, after %.0f), %.0f %% of the "
            "stream's %d fps; the path is held to %.0f %% of that, %.0f %% decoded\n",
            kind.empty() ? "no decoder" : kind.c_str(), reference, rateBefore, rateAfter,
            100 * referenceShare, kFps, 100 * (1 - kDecodedMargin), 100 * floor);
        std::string failure;
        if (never > 0 || twice > 0 || owner.m_stray > 0)
            failure = std::to_string(never) + " frames never recorded, " + std::to_string(twice) +
                      " recorded twice, " + std::to_string(owner.m_stray) + " records of no frame";
        else if (owner.m_failed > 0)
            failure = std::to_string(owner.m_failed) + " frames failed to decode or were recorded as lost";
        else if (reference <= 0)
            failure = "the reference decoder did not decode the stream";
        else if (share < floor)
            failure = "decoded " + std::to_string(static_cast<int>(100 * share)) +
                      " %, short of the floor of " + std::to_string(static_cast<int>(100 * floor)) +
                      " % its reference sets";
        if (failure.empty()) {
            std::printf("  ok\n");
        } else {
            std::printf("  FAILED: %s\n", failure.c_str());
            allOk = false;
        }
    }
    std::printf(
        "receive-to-decoded through the relay proxy and the game protocol: the receive->decoded row of "
        "taskset -c 0,1 build/dev/bench/play_decode_only 10 1920 1080\n");
    return allOk ? 0 : 1;
}
