// Rebuild throughput of the FEC decoder: whole groups of 1404-byte symbols
// go through BriselFecDecoder (code made per group, symbols copied in, the
// missing data decoded) with as many data symbols lost as there are repair
// symbols. The figure is MB/s of rebuilt data, next to memcpy of the same
// bytes measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "brisel-sdk/fec/brisel_fec_decoder.h"
#include "brisel-sdk/log/log.h"
#include "tests/peers/fec_sender/fec_test_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSymbolSize = 1404;
constexpr double kSecondsPerFigure = 1.0;

volatile uint8_t g_sink;

struct Group {
    int k, n;
    std::vector<std::vector<uint8_t>> symbols;  // all n
};

Group makeGroup(int k, int n) {
    std::mt19937 rng(k * 100 + n);
    std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(kSymbolSize));
    for (auto& s : data)
        for (auto& b : s) b = static_cast<uint8_t>(rng());
    fecpeer::FecTestEncoder enc(k, n);
    Group g{k, n, {}};
    for (int i = 0; i < n; ++i) g.symbols.push_back(enc.encode(data, i));
    return g;
}

// MB/s of rebuilt data; data symbols 0..lost-1 are missing.
double rebuildRate(const Group& g, int lost, int* groupsOut) {
    int groups = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < kSecondsPerFigure) {
        for (int rep = 0; rep < 16; ++rep) {
            brisel::BriselFecDecoder dec;
            dec.init(static_cast<uint32_t>(groups), g.k, g.n, kSymbolSize, kSymbolSize);
            for (int i = lost; i < g.k; ++i) dec.input(i, g.symbols[i].data(), kSymbolSize);
            for (int i = 0; i < lost; ++i) dec.input(g.k + i, g.symbols[g.k + i].data(), kSymbolSize);
            if (static_cast<int>(dec.missing().size()) != lost) {
                std::fprintf(stderr, "rebuild failed\n");
                return 0;
            }
            g_sink = dec.symbol(0)[0];
            ++groups;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    *groupsOut = groups;
    return static_cast<double>(groups) * lost * kSymbolSize / elapsed / 1e6;
}

// MB/s of memcpy, copying `bytes` per step between two buffers.
double memcpyRate(size_t bytes) {
    std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
    size_t steps = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < kSecondsPerFigure) {
        for (int rep = 0; rep < 256; ++rep) {
            src[rep % bytes] = static_cast<uint8_t>(steps);
            std::memcpy(dst.data(), src.data(), bytes);
            g_sink = dst[steps % bytes];
            ++steps;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return static_cast<double>(steps) * bytes / elapsed / 1e6;
}

}  // namespace

int main() {
    brisel::setLogLevel(brisel::kLogPlain);
    struct Case {
        int k, n;
    };
    const Case cases[] = {{10, 14}, {32, 40}};
    std::printf("FEC rebuild throughput, %d-byte symbols, data lost = repair symbols per group\n",
                kSymbolSize);
    std::printf("%-10s %-6s %14s %14s %10s\n", "k/n", "lost", "rebuild MB/s", "memcpy MB/s", "ratio");
    for (const Case& c : cases) {
        const Group g = makeGroup(c.k, c.n);
        const int lost = c.n - c.k;
        int groups = 0;
        const double fec = rebuildRate(g, lost, &groups);
        const double copy = memcpyRate(static_cast<size_t>(lost) * kSymbolSize);
        char kn[16];
        std::snprintf(kn, sizeof kn, "%d/%d", c.k, c.n);
        std::printf("%-10s %-6d %14.1f %14.1f %10.4f\n", kn, lost, fec, copy, fec / copy);
    }
    return 0;
}
