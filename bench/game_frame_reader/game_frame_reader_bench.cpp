// Throughput of the game-server frame reader on a stream of video frames
// (mostly 20 to 120 KiB, a 400 KiB key frame every 60), handed to it in the
// block sizes the transports deliver. Baseline, measured in the same run:
// memcpy of the same blocks into one reused 1 MiB buffer (a frame's worth of
// cache), the least any reader that joins blocks into whole frames must do. Prints MB/s of stream for both
// and their ratio; a run in which a frame was lost or damaged prints ERRORS in place of its figures.

#include "gamelink/game/frame_reader.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using cg::client::game::GameFrameReader;
using cg::client::game::GameProtocolListeners;

constexpr int kFrames = 600;  // ten seconds at 60 fps: about 45 MiB, more than the caches hold
constexpr double kSecondsPerRun = 0.4;
constexpr int kRounds = 4;  // alternating rounds; the best of each side counts

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

std::vector<uint8_t> buildStream() {
    std::mt19937 random(1);
    std::vector<uint8_t> s;
    for (int i = 0; i < kFrames; ++i) {
        const size_t data = i % 60 == 0 ? 400 * 1024 : 20 * 1024 + random() % (100 * 1024);
        const size_t total = 24 + 192 + data;
        const size_t at = s.size();
        s.resize(at + total);
        for (size_t k = at + 16; k < at + total - 8; ++k) s[k] = static_cast<uint8_t>(random());
        put32(s, at, 0x19901113);
        put32(s, at + 4, 1);
        put32(s, at + 8, static_cast<uint32_t>(total));
        put32(s, at + 12, 1);
        s[at + 16] = 2;  // payload header version 2
        s[at + 17] = 0;
        put32(s, at + 16 + 48, static_cast<uint32_t>(data));
        put32(s, at + total - 8, static_cast<uint32_t>(total));
        put32(s, at + total - 4, 0x20200413);
    }
    return s;
}

class Counter : public cg::client::game::GameProtocolVideoListener {
public:
    int frames = 0;
    uint64_t checksum = 0;
    void onVideo(const uint8_t* payload, int64_t) override {
        uint32_t length;
        std::memcpy(&length, payload + 48, 4);
        checksum += payload[192 + length - 1];
        ++frames;
    }
    void setNetProto(int) override {}
};

// One pass through a fresh reader; false when not every frame arrived.
bool readPass(const std::vector<uint8_t>& stream, size_t block, uint64_t& checksum) {
    GameProtocolListeners lists;
    Counter counter;
    lists.video.push_back(&counter);
    GameFrameReader reader(lists);
    for (size_t pos = 0; pos < stream.size(); pos += block) {
        const int n = static_cast<int>(stream.size() - pos < block ? stream.size() - pos : block);
        if (!reader.appendCacheAndCheck(stream.data() + pos, n)) return false;
        reader.consumeFrames(stream.data() + pos, n);
    }
    checksum += counter.checksum;
    return counter.frames == kFrames && reader.size() == 0;
}

void copyPass(const std::vector<uint8_t>& stream, size_t block, std::vector<uint8_t>& target,
              uint64_t& checksum) {
    size_t at = 0;
    for (size_t pos = 0; pos < stream.size(); pos += block) {
        const size_t n = stream.size() - pos < block ? stream.size() - pos : block;
        if (at + n > target.size()) at = 0;
        std::memcpy(target.data() + at, stream.data() + pos, n);
        checksum += target[at + n - 1];
        at += n;
    }
}

template <typename F>
double mbPerSecond(size_t bytes, F&& pass) {
    pass();  // warm up
    int passes = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        pass();
        ++passes;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kSecondsPerRun);
    return static_cast<double>(bytes) * passes / elapsed / 1e6;
}

}  // namespace

int main() {
    const std::vector<uint8_t> stream = buildStream();
    std::vector<uint8_t> target(1 << 20);
    std::printf("game_frame_reader_bench: %d video frames, %.1f MiB per pass\n", kFrames,
                static_cast<double>(stream.size()) / (1 << 20));
    std::printf("%-22s %12s %12s %8s\n", "blocks", "reader MB/s", "memcpy MB/s", "ratio");
    uint64_t checksum = 0;
    int failures = 0;
    for (size_t block : {size_t(8192), size_t(65536), size_t(1400)}) {
        bool ok = true;
        double reader = 0, base = 0;
        for (int r = 0; r < kRounds; ++r) {
            const double a =
                mbPerSecond(stream.size(), [&] { ok = readPass(stream, block, checksum) && ok; });
            const double b = mbPerSecond(stream.size(), [&] { copyPass(stream, block, target, checksum); });
            reader = a > reader ? a : reader;
            base = b > base ? b : base;
        }
        char name[32];
        std::snprintf(name, sizeof name, "%zu B", block);
        if (ok)
            std::printf("%-22s %12.0f %12.0f %8.2f\n", name, reader, base, reader / base);
        else
            std::printf("%-22s %12s %12s %8s  (ERRORS: frames lost or left in the cache)\n", name, "-", "-",
                        "-");
        failures += ok ? 0 : 1;
    }
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    return failures == 0 ? 0 : 1;
}
