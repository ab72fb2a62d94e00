// Reassembly throughput of the stream core: 256 KiB video-sized groups cut
// into sections, fed to ac_input in reads of a fixed size, fetched and
// released. Baseline, measured in the same run: allocating each group, copying
// the same payload bytes into it section by section with memcpy, and freeing
// it. Prints MB/s of payload for both and their ratio.

#include "brisel-sdk/session/acp/ac_deliver.h"
#include "brisel-sdk/session/acp/ac_protocol.h"
#include "brisel-sdk/session/acp/ac_recv.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kGroupLen = 256 * 1024;
constexpr int kGroups = 256;  // per pass: 64 MiB of payload, more than the caches hold
constexpr double kSecondsPerRun = 0.3;
constexpr int kRounds = 4;  // alternating rounds; the best of each side counts

using Clock = std::chrono::steady_clock;

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The frames of kGroups groups, sections of (code + 1) x 16 KiB.
std::vector<uint8_t> buildStream(unsigned code, std::vector<uint8_t>& payload) {
    const size_t size = (code + 1) * 16384;
    const size_t count = (kGroupLen + size - 1) / size;
    const uint16_t last = static_cast<uint16_t>(kGroupLen - size * (count - 1));
    payload.resize(kGroupLen * kGroups);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::vector<uint8_t> s;
    // Handshake response: version 4, option 2 = first group id 0.
    for (uint8_t b :
         {0x01, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x00, 0x02, 0x00, 0x00})
        s.push_back(b);
    for (int g = 0; g < kGroups; ++g) {
        for (size_t sid = 0; sid < count; ++sid) {
            const bool isLast = sid + 1 == count;
            const uint8_t position = isLast ? 0x08 : (sid == 0 ? 0x04 : 0x00);
            s.push_back(0x81);
            s.push_back(static_cast<uint8_t>((g % 30 == 0 ? 0x20 : 0x10) | position | code));
            put16(s, static_cast<uint16_t>(g));
            s.push_back(static_cast<uint8_t>(count - 1));
            s.push_back(static_cast<uint8_t>(sid));
            put16(s, last);
            const uint8_t* src = payload.data() + g * kGroupLen + sid * size;
            s.insert(s.end(), src, src + (isLast ? last : size));
        }
    }
    return s;
}

int output(void*, uint16_t, const uint8_t*, uint32_t len) { return static_cast<int>(len); }

// One pass through a fresh core; returns false on any error.
bool reassemble(const std::vector<uint8_t>& stream, size_t readSize, uint64_t& checksum) {
    acpcb acp;
    std::memset(&acp, 0, sizeof(acp));
    ac_init(&acp);
    ac_set_output_cb(&acp, &output);
    ac_add_session(&acp, 1);
    bool ok = true;
    int delivered = 0;
    for (size_t pos = 0; pos < stream.size() && ok; pos += readSize) {
        const size_t n = stream.size() - pos < readSize ? stream.size() - pos : readSize;
        ok = ac_input(&acp, 1, stream.data() + pos, static_cast<uint32_t>(n)) == static_cast<int>(n);
        uint8_t* group = nullptr;
        int64_t len;
        while ((len = ac_app_recv(&acp, &group)) > 0) {
            checksum += group[len - 1];
            std::free(group);
            ++delivered;
        }
    }
    destroy_acp(&acp);
    return ok && delivered == kGroups;
}

void copyBaseline(const std::vector<uint8_t>& payload, size_t sectionSize, uint64_t& checksum) {
    for (int g = 0; g < kGroups; ++g) {
        auto* group = static_cast<uint8_t*>(std::malloc(kGroupLen));
        for (size_t off = 0; off < kGroupLen; off += sectionSize) {
            const size_t n = kGroupLen - off < sectionSize ? kGroupLen - off : sectionSize;
            std::memcpy(group + off, payload.data() + g * kGroupLen + off, n);
        }
        checksum += group[kGroupLen - 1];
        std::free(group);
    }
}

template <typename F>
double mbPerSecond(F&& pass) {
    pass();  // warm up
    int passes = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        pass();
        ++passes;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kSecondsPerRun);
    return static_cast<double>(kGroupLen) * kGroups * passes / elapsed / 1e6;
}

}  // namespace

int main() {
    std::printf("acp_bench: reassembly of %d groups of %zu KiB per pass\n", kGroups, kGroupLen / 1024);
    std::printf("%-28s %12s %12s %8s\n", "case", "acp MB/s", "memcpy MB/s", "ratio");
    const struct {
        unsigned code;
        size_t readSize;
    } cases[] = {{0, 65536}, {3, 65536}, {0, 1400}, {3, 1400}};
    uint64_t checksum = 0;
    int failures = 0;
    for (const auto& c : cases) {
        std::vector<uint8_t> payload;
        const std::vector<uint8_t> stream = buildStream(c.code, payload);
        const size_t sectionSize = (c.code + 1) * 16384;
        bool ok = true;
        double acp = 0, base = 0;
        for (int r = 0; r < kRounds; ++r) {
            const double a = mbPerSecond([&] { ok = reassemble(stream, c.readSize, checksum) && ok; });
            const double b = mbPerSecond([&] { copyBaseline(payload, sectionSize, checksum); });
            acp = a > acp ? a : acp;
            base = b > base ? b : base;
        }
        char name[64];
        std::snprintf(name, sizeof(name), "%zu KiB sections, %zu B reads", sectionSize / 1024, c.readSize);
        std::printf("%-28s %12.0f %12.0f %8.2f%s\n", name, acp, base, acp / base, ok ? "" : "  (ERRORS)");
        failures += ok ? 0 : 1;
    }
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    return failures == 0 ? 0 : 1;
}
