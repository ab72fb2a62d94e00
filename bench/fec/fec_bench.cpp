// Rebuild throughput of the FEC decoder: whole groups of 1404-byte symbols
// go through BriselFecDecoder (code made per group, symbols copied in, the
// missing data decoded), as a connection's FEC handler drives it.
//
// Each geometry runs three loss patterns:
//   worst  data symbols 0..n-k-1 lost, every repair symbol used, each group;
//   one    one data symbol lost at a seeded random place, repair symbol k used;
//   mixed  1..n-k data symbols lost at seeded random places, rebuilt from a
//          seeded random choice of as many repair symbols.
// and two decode paths: the reference (the earlier table-lookup kernel, full
// matrix inversion, matrices built per group) and ISA-L. The paths run in
// alternating slices so that load on a shared machine falls on both alike.
// Figures are MB/s of rebuilt data; memcpy of the worst pattern's lost bytes
// is measured in the same run. Every rebuilt symbol of the first groups of a
// row is checked; a row whose rebuild failed or came out wrong prints FAILED
// and no figure, and the program exits 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "brisel-sdk/fec/brisel_fec_decoder.h"
#include "brisel-sdk/fec/fec_code.h"
#include "brisel-sdk/log/log.h"
#include "tests/peers/fec_sender/fec_test_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSymbolSize = 1404;
constexpr double kSecondsPerFigure = 1.0;
constexpr int kSlices = 10;           // alternations of the two paths per row
constexpr int kCheckedGroups = 256;   // groups checked byte for byte at the start of a slice
constexpr int kPatternsPerRow = 512;  // seeded patterns of the one and mixed rows

volatile uint8_t g_sink;

struct Group {
    int k, n;
    std::vector<std::vector<uint8_t>> symbols;  // all n; 0..k-1 are the data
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

// The k symbol indexes handed to the decoder, in order: the data symbols
// that arrived (ascending), then the repair symbols that stand in for the lost.
struct Pattern {
    std::vector<int> order;
    int lost;
};

enum class Losses { kWorst, kOne, kMixed };

std::vector<Pattern> makePatterns(int k, int n, Losses losses) {
    std::mt19937 rng(k * 7 + n + static_cast<int>(losses));
    const int most = n - k;
    std::vector<Pattern> out;
    const int count = losses == Losses::kWorst ? 1 : kPatternsPerRow;
    for (int p = 0; p < count; ++p) {
        std::vector<bool> lostData(k, false);
        std::vector<int> repairs;
        if (losses == Losses::kWorst) {
            for (int i = 0; i < most; ++i) {
                lostData[i] = true;
                repairs.push_back(k + i);
            }
        } else {
            const int lost = losses == Losses::kOne ? 1 : std::uniform_int_distribution<int>(1, most)(rng);
            std::vector<int> data(k), rep(most);
            for (int i = 0; i < k; ++i) data[i] = i;
            for (int i = 0; i < most; ++i) rep[i] = k + i;
            std::shuffle(data.begin(), data.end(), rng);
            if (losses == Losses::kMixed) std::shuffle(rep.begin(), rep.end(), rng);
            for (int i = 0; i < lost; ++i) lostData[data[i]] = true;
            repairs.assign(rep.begin(), rep.begin() + lost);
            std::sort(repairs.begin(), repairs.end());
        }
        Pattern pat{{}, static_cast<int>(repairs.size())};
        for (int i = 0; i < k; ++i)
            if (!lostData[i]) pat.order.push_back(i);
        pat.order.insert(pat.order.end(), repairs.begin(), repairs.end());
        out.push_back(std::move(pat));
    }
    return out;
}

struct Tally {
    double seconds = 0;
    double bytes = 0;  // rebuilt
    long groups = 0;
    bool failed = false;
};

// Rebuilds groups for about `seconds`, cycling through the patterns.
void runSlice(const Group& g, const std::vector<Pattern>& patterns, double seconds, Tally* tally) {
    const auto start = Clock::now();
    double elapsed = 0;
    long done = 0;
    double bytes = 0;
    size_t next = static_cast<size_t>(tally->groups) % patterns.size();
    while (elapsed < seconds && !tally->failed) {
        for (int rep = 0; rep < 16; ++rep) {
            const Pattern& pat = patterns[next];
            next = (next + 1) % patterns.size();
            brisel::BriselFecDecoder dec;
            dec.init(static_cast<uint32_t>(done), g.k, g.n, kSymbolSize, kSymbolSize);
            for (int idx : pat.order) dec.input(idx, g.symbols[idx].data(), kSymbolSize);
            if (static_cast<int>(dec.missing().size()) != pat.lost) {
                tally->failed = true;
                break;
            }
            if (done < kCheckedGroups) {
                for (int i : dec.missing())
                    if (std::memcmp(dec.symbol(i), g.symbols[i].data(), kSymbolSize) != 0)
                        tally->failed = true;
            }
            g_sink = dec.symbol(dec.missing()[0])[0];
            bytes += static_cast<double>(pat.lost) * kSymbolSize;
            ++done;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    tally->seconds += elapsed;
    tally->bytes += bytes;
    tally->groups += done;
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

// `reference` is the reference row's tally, or null for the reference row itself.
void printRow(const char* kn, const char* losses, const char* path, const Tally& t, const Tally* reference,
              double copy) {
    if (t.failed) {
        std::printf("%-7s %-7s %-10s FAILED: a rebuild failed or gave wrong bytes\n", kn, losses, path);
        return;
    }
    const double rate = t.bytes / t.seconds / 1e6;
    char versus[16] = "1.00";
    if (reference != nullptr) {
        if (reference->failed)
            std::snprintf(versus, sizeof versus, "-");
        else
            std::snprintf(versus, sizeof versus, "%.2f",
                          rate / (reference->bytes / reference->seconds / 1e6));
    }
    std::printf("%-7s %-7s %-10s %10.1f %9ld %9s %10.4f\n", kn, losses, path, rate, t.groups, versus,
                rate / copy);
}

}  // namespace

int main() {
    brisel::setLogLevel(brisel::kLogPlain);
    struct Case {
        int k, n;
    };
    const Case cases[] = {{10, 14}, {32, 40}};
    struct Mode {
        Losses losses;
        const char* name;
    };
    const Mode modes[] = {{Losses::kWorst, "worst"}, {Losses::kOne, "one"}, {Losses::kMixed, "mixed"}};
    std::printf("FEC rebuild throughput, %d-byte symbols, MB/s of rebuilt data\n", kSymbolSize);
    std::printf("%-7s %-7s %-10s %10s %9s %9s %10s\n", "k/n", "losses", "path", "MB/s", "groups", "x ref",
                "/ memcpy");
    bool failed = false;
    for (const Case& c : cases) {
        const Group g = makeGroup(c.k, c.n);
        char kn[16];
        std::snprintf(kn, sizeof kn, "%d/%d", c.k, c.n);
        const double copy = memcpyRate(static_cast<size_t>(c.n - c.k) * kSymbolSize);
        std::printf("%-7s %-7s %-10s %10.1f %9s %9s %10.4f\n", kn, "worst", "memcpy", copy, "-", "-", 1.0);
        for (const Mode& mode : modes) {
            const std::vector<Pattern> patterns = makePatterns(c.k, c.n, mode.losses);
            Tally reference, isal;
            const double slice = kSecondsPerFigure / kSlices;
            for (int s = 0; s < kSlices; ++s) {
                fec_code_set_decode_path(FecDecodePath::kScalarReference);
                runSlice(g, patterns, slice, &reference);
                fec_code_set_decode_path(FecDecodePath::kIsal);
                runSlice(g, patterns, slice, &isal);
            }
            printRow(kn, mode.name, "reference", reference, nullptr, copy);
            printRow(kn, mode.name, "isal", isal, &reference, copy);
            failed = failed || reference.failed || isal.failed;
        }
    }
    return failed ? 1 : 0;
}
