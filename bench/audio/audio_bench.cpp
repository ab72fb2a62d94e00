// Game sound costs on one core:
//   decode   time per 1024-sample AAC frame through audio_decoder_decode
//            ("fdkaac" and "mf-aac"), beside the test peer's own libavcodec
//            decode of the same stream (the baseline, in the same run: a
//            whole-stream pass that also opens the decoder and copies every
//            sample into a growing vector, so it reads slower per frame);
//   encode   time per frame of aacEncoder (microphone: 44.1 kHz stereo);
//   close    how long WaveOutPlayer::close takes right after open (target
//            under 100 ms), against the recording output.
// Figures are p50/p99 over many runs and "x real time" (frame duration /
// time per frame). A row whose run failed (a decode error, frames missing,
// an open that failed) prints FAILED and no figure; the program exits 1.
#include "gamelink/audio/aac_encoder.h"
#include "bench/support/percentile.h"
#include "gamelink/audio/audio_decoder.h"
#include "platform/audio/fake_audio_system.h"
#include "player/ui/game/audio/audio_wave_out_player.h"
#include "tests/peers/media/aac_tone.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kFrames = 400;
constexpr int kRounds = 5;
constexpr double kFrameUs = 1024.0 * 1e6 / kRate;

bool g_failed = false;

void printRow(const char* name, const std::vector<double>& us, bool ok) {
    if (!ok || us.empty()) {
        std::printf("%-22s FAILED\n", name);
        g_failed = true;
        return;
    }
    const double p50 = bench_support::percentile(us, 0.5), p99 = bench_support::percentile(us, 0.99);
    std::printf("%-22s p50 %8.1f us  p99 %8.1f us  %7.0fx real time\n", name, p50, p99, kFrameUs / p50);
}

int g_decodedFrames = 0;
void countFrame(int, const void**, int* sizes, void*) { g_decodedFrames += sizes[0] == 1024 * kChannels * 2; }

void benchDecoder(const char* kind, const std::vector<media::Bytes>& frames) {
    std::vector<double> us;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        int user = 0;
        audio_decoder* d = audio_decoder_open(kind, 0, kChannels, kRate, countFrame, &user);
        if (!d) {
            ok = false;
            break;
        }
        g_decodedFrames = 0;
        for (const auto& f : frames) {
            const auto t0 = Clock::now();
            const int r = audio_decoder_decode(d, f.data(), static_cast<int>(f.size()));
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            ok = ok && r == 0;
        }
        ok = ok && g_decodedFrames == static_cast<int>(frames.size());
        audio_decoder_close(d);
    }
    char name[64];
    std::snprintf(name, sizeof name, "decode %s", kind);
    printRow(name, us, ok);
}

void benchBaseline(const std::vector<media::Bytes>& frames) {
    media::Bytes stream;
    for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
    std::vector<double> us;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = Clock::now();
        const auto decoded = media::decodeAdts(stream);
        const double total = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        ok = ok && decoded.ok && decoded.frames == static_cast<int>(frames.size());
        us.push_back(total / frames.size());
    }
    printRow("decode peer baseline", us, ok);
}

void benchEncoder() {
    bool ok = aacInit(static_cast<int>(kRate * 1.5), kRate, kChannels, nullptr) == 1;
    const auto pcm = media::sinePcm(kRate, kChannels, 1000.0, 1024 * kFrames);
    std::vector<char> out(static_cast<size_t>(std::max(getMaxOutbufSize(), 1)));
    std::vector<double> us;
    int produced = 0;
    for (int i = 0; ok && i < kFrames; ++i) {
        int capacity = static_cast<int>(out.size()), length = 0;
        const auto t0 = Clock::now();
        ok = aacEncoder(reinterpret_cast<const char*>(pcm.data() + i * 1024 * kChannels), 4096, out.data(),
                        &capacity, &length) == 1;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        produced += length > 0;
    }
    aacUninit();
    printRow("encode aacEncoder", us, ok && produced >= kFrames - 1);
}

void benchOpenClose() {
    morva::platform::audio::ScopedFakeAudioSystem sound;
    std::vector<double> ms;
    bool ok = true;
    for (int i = 0; i < 200 && ok; ++i) {
        WaveOutPlayer player;
        ok = player.open(2, 44100);
        const auto t0 = Clock::now();
        player.close();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ok = ok && player.stopped();
    }
    if (!ok) {
        std::printf("%-22s FAILED\n", "close after open");
        g_failed = true;
        return;
    }
    const double p99 = bench_support::percentile(ms, 0.99);
    std::printf("%-22s p50 %8.3f ms  p99 %8.3f ms  target < 100 ms: %s\n", "close after open",
                bench_support::percentile(ms, 0.5), p99, p99 < 100.0 ? "met" : "NOT met");
}

}  // namespace

int main() {
    const auto frames = media::aacToneFrames(kRate, kChannels, 1000.0, kFrames);
    if (frames.size() != static_cast<size_t>(kFrames)) {
        std::printf("tone: FAILED\n");
        return 1;
    }
    std::printf("AAC %d Hz, %d channels, %d frames x %d rounds\n", kRate, kChannels, kFrames, kRounds);
    benchBaseline(frames);
    benchDecoder("fdkaac", frames);
    benchDecoder("mf-aac", frames);
    benchEncoder();
    benchOpenClose();
    return g_failed ? 1 : 0;
}
