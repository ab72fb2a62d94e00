#include "brisel-sdk/fec/fec_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/fec_sender/fec_test_encoder.h"

namespace {

using Symbols = std::vector<std::vector<uint8_t>>;

Symbols randomData(int k, int sz, std::mt19937& rng) {
    Symbols d(k, std::vector<uint8_t>(sz));
    for (auto& s : d)
        for (auto& b : s) b = static_cast<uint8_t>(rng());
    return d;
}

// Decodes from the symbols listed in `chosen` (in that order) and returns
// the data symbols, or an empty result when decoding fails.
Symbols decodeFrom(const fec_code* code, const fecpeer::FecTestEncoder& enc, const Symbols& data,
                   const std::vector<int>& chosen, int* result) {
    const int k = enc.k();
    const int sz = static_cast<int>(data[0].size());
    Symbols buffers;
    for (int idx : chosen) buffers.push_back(enc.encode(data, idx));
    std::vector<uint8_t*> pkt(k);
    std::vector<int> index(chosen);
    for (int i = 0; i < k; ++i) pkt[i] = buffers[i].data();
    *result = fec_code_decode(code, pkt.data(), index.data(), sz);
    Symbols out;
    if (*result != 0) return out;
    for (int i = 0; i < k; ++i) {
        EXPECT_EQ(index[i], i);
        out.emplace_back(pkt[i], pkt[i] + sz);
    }
    return out;
}

// All k-subsets of 0..n-1, in lexicographic order.
std::vector<std::vector<int>> allChoices(int k, int n) {
    std::vector<std::vector<int>> out;
    std::vector<bool> pick(n, false);
    std::fill(pick.begin(), pick.begin() + k, true);
    do {
        std::vector<int> c;
        for (int i = 0; i < n; ++i)
            if (pick[i]) c.push_back(i);
        out.push_back(c);
    } while (std::prev_permutation(pick.begin(), pick.end()));
    return out;
}

TEST(FecCode, TwoOfThreeMatchesHandDerivedRepairSymbol) {
    // k = 2, n = 3: Vandermonde rows [1,0], [1,1], [1,2]; the top block is its
    // own inverse over GF(2), so the repair row is [1^1, 2] = [3, 2].
    fec_code* code = fec_code_new(2, 3);
    ASSERT_NE(code, nullptr);
    fecpeer::FecTestEncoder enc(2, 3);
    EXPECT_EQ(enc.row(2)[0], 3);
    EXPECT_EQ(enc.row(2)[1], 2);

    std::vector<uint8_t> d0 = {0x00, 0x01, 0x80, 0xFF, 0x53};
    std::vector<uint8_t> d1 = {0x10, 0xFE, 0x02, 0x77, 0xCA};
    std::vector<uint8_t> repair(5);
    for (int i = 0; i < 5; ++i) repair[i] = fecpeer::gfMul(3, d0[i]) ^ fecpeer::gfMul(2, d1[i]);

    std::vector<uint8_t> a = repair, b = d1;
    uint8_t* pkt[2] = {a.data(), b.data()};
    int index[2] = {2, 1};
    ASSERT_EQ(fec_code_decode(code, pkt, index, 5), 0);
    EXPECT_EQ(std::vector<uint8_t>(pkt[0], pkt[0] + 5), d0);
    EXPECT_EQ(std::vector<uint8_t>(pkt[1], pkt[1] + 5), d1);
    fec_free(code);
}

TEST(FecCode, AnyKOfNSymbolsRebuildTheData) {
    struct Case {
        int k, n;
        int samples;  // 0: every k-subset; otherwise this many seeded choices
        int sz;
    };
    const Case cases[] = {
        {4, 6, 0, 97}, {10, 14, 0, 33}, {32, 40, 150, 64}, {200, 255, 12, 64}, {1, 1, 0, 8}, {256, 256, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("k=" + std::to_string(c.k) + " n=" + std::to_string(c.n));
        const unsigned seed = 1000u * c.k + c.n;
        std::mt19937 rng(seed);
        fec_code* code = fec_code_new(c.k, c.n);
        ASSERT_NE(code, nullptr);
        fecpeer::FecTestEncoder enc(c.k, c.n);
        const Symbols data = randomData(c.k, c.sz, rng);

        std::vector<std::vector<int>> choices;
        if (c.samples == 0) {
            choices = allChoices(c.k, c.n);
        } else {
            // Always the worst case: as many repair symbols as possible, so
            // data symbols 0..r-1 are lost; then seeded random picks.
            const int r = std::min(c.k, c.n - c.k);
            std::vector<int> worst;
            for (int i = 0; i < r; ++i) worst.push_back(c.k + i);
            for (int i = r; i < c.k; ++i) worst.push_back(i);
            choices.push_back(worst);
            std::vector<int> all(c.n);
            std::iota(all.begin(), all.end(), 0);
            for (int s = 0; s < c.samples; ++s) {
                std::shuffle(all.begin(), all.end(), rng);
                choices.emplace_back(all.begin(), all.begin() + c.k);
            }
        }
        for (auto& choice : choices) {
            // Received order is arbitrary: the decoder must sort data symbols itself.
            std::shuffle(choice.begin(), choice.end(), rng);
            int result = -1;
            const Symbols out = decodeFrom(code, enc, data, choice, &result);
            ASSERT_EQ(result, 0) << "seed " << seed;
            ASSERT_EQ(out, data) << "seed " << seed;
        }
        fec_free(code);
    }
}

// The decoding matrices of the code always have their pivots on the
// diagonal; the inverse must also hold when they are elsewhere, and a
// singular matrix is refused with its message.
TEST(FecCode, MatrixInverseFindsPivotsOffTheDiagonalAndRefusesSingularOnes) {
    using Matrix = std::vector<uint8_t>;
    auto product = [](const Matrix& a, const Matrix& b, int k) {
        Matrix c(static_cast<size_t>(k) * k, 0);
        for (int r = 0; r < k; ++r)
            for (int col = 0; col < k; ++col)
                for (int i = 0; i < k; ++i) c[r * k + col] ^= fecpeer::gfMul(a[r * k + i], b[i * k + col]);
        return c;
    };
    auto identity = [](int k) {
        Matrix m(static_cast<size_t>(k) * k, 0);
        for (int i = 0; i < k; ++i) m[i * k + i] = 1;
        return m;
    };
    // Rows of an upper triangle with a non-zero diagonal, in the order of
    // `rows`: invertible, with zeros wherever the order moves a row down.
    auto permutedTriangle = [](const std::vector<int>& rows, unsigned seed) {
        const int k = static_cast<int>(rows.size());
        std::mt19937 rng(seed);
        Matrix m(static_cast<size_t>(k) * k, 0);
        for (int r = 0; r < k; ++r)
            for (int col = rows[r]; col < k; ++col)
                m[r * k + col] = static_cast<uint8_t>(col == rows[r] ? 1 + rng() % 255 : rng());
        return m;
    };
    struct Case {
        const char* name;
        int k;
        Matrix m;
        bool invertible;
    };
    const Case cases[] = {
        {"identity", 3, identity(3), true},
        {"anti-diagonal", 4, {0, 0, 0, 5, 0, 0, 7, 0, 0, 9, 0, 0, 11, 0, 0, 0}, true},
        {"rows of a triangle reversed", 8, permutedTriangle({7, 6, 5, 4, 3, 2, 1, 0}, 1), true},
        {"rows of a triangle shuffled", 12, permutedTriangle({3, 0, 11, 5, 1, 9, 2, 10, 4, 8, 6, 7}, 2),
         true},
        {"two equal rows", 3, {1, 2, 3, 4, 5, 6, 1, 2, 3}, false},
        {"a zero column", 3, {0, 2, 3, 0, 5, 6, 0, 8, 9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix inverse = c.m;
        testing::internal::CaptureStderr();
        const bool inverted = fec_invert_matrix(inverse.data(), c.k);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(inverted, c.invertible);
        if (c.invertible) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(product(c.m, inverse, c.k), identity(c.k));
        } else {
            EXPECT_EQ(err, "XXX pivot not found!\n");
        }
    }
}

TEST(FecCode, InvalidParametersPrintAndReturnNull) {
    struct Case {
        int k, n;
        const char* message;
    };
    const Case cases[] = {
        {10, 8, "Invalid parameters k 10 n 8 GF_SIZE 255\n"},
        {257, 257, "Invalid parameters k 257 n 257 GF_SIZE 255\n"},
        {4, 257, "Invalid parameters k 4 n 257 GF_SIZE 255\n"},
        // k = 0 would make a matrix without columns; it is refused like the others.
        {0, 4, "Invalid parameters k 0 n 4 GF_SIZE 255\n"},
        {-3, 4, "Invalid parameters k -3 n 4 GF_SIZE 255\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        fec_code* code = fec_code_new(c.k, c.n);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, nullptr);
        EXPECT_EQ(err, c.message);
    }
    testing::internal::CaptureStderr();
    fec_free(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad parameters to fec_free\n");
}

TEST(FecCode, BadIndexesAreRefusedAndLeaveSymbolsUntouched) {
    struct Case {
        std::vector<int> index;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {{0, 1, 1, 4}, 1, ""},  // data index twice
        {{5, 1, 5, 0}, 1, ""},  // repair index twice
        {{0, 1, 2, 6}, 2, "decode: invalid index 6 (max 5)\n"},
        {{0, -1, 2, 3}, 2, "decode: invalid index -1 (max 5)\n"},
    };
    fec_code* code = fec_code_new(4, 6);
    ASSERT_NE(code, nullptr);
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Symbols bufs = randomData(4, 16, rng);
        const Symbols before = bufs;
        std::vector<uint8_t*> pkt;
        for (auto& b : bufs) pkt.push_back(b.data());
        std::vector<int> index = c.index;
        testing::internal::CaptureStderr();
        EXPECT_EQ(fec_code_decode(code, pkt.data(), index.data(), 16), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(bufs, before);
    }
    fec_free(code);
}

// Every decode input: the k received symbols in arrival order, and their indexes.
struct Received {
    Symbols symbols;
    std::vector<int> index;
};

// What one decode did: its result, the indexes, which received buffer ended
// in each slot, and the bytes of every buffer afterwards.
struct Outcome {
    int result = -1;
    std::vector<int> index;
    std::vector<int> slotBuffer;
    Symbols buffers;
    bool operator==(const Outcome& o) const {
        return result == o.result && index == o.index && slotBuffer == o.slotBuffer && buffers == o.buffers;
    }
};

Outcome decodeWith(const fec_code* code, const Received& in) {
    Outcome o;
    o.buffers = in.symbols;
    o.index = in.index;
    const int k = static_cast<int>(in.index.size());
    const int sz = static_cast<int>(in.symbols[0].size());
    std::vector<uint8_t*> pkt(k);
    for (int i = 0; i < k; ++i) pkt[i] = o.buffers[i].data();
    o.result = fec_code_decode(code, pkt.data(), o.index.data(), sz);
    for (int i = 0; i < k; ++i) {
        for (int b = 0; b < k; ++b)
            if (pkt[i] == o.buffers[b].data()) o.slotBuffer.push_back(b);
    }
    return o;
}

// A loss pattern: which data symbols are lost and which repair symbols stand
// in for them.
std::vector<int> randomPattern(int k, int n, std::mt19937& rng) {
    const int most = std::min(k, n - k);
    const int lost = std::uniform_int_distribution<int>(0, most)(rng);
    std::vector<int> data(k), repair(n - k);
    std::iota(data.begin(), data.end(), 0);
    std::iota(repair.begin(), repair.end(), k);
    std::shuffle(data.begin(), data.end(), rng);
    std::shuffle(repair.begin(), repair.end(), rng);
    std::vector<int> chosen(data.begin() + lost, data.end());
    chosen.insert(chosen.end(), repair.begin(), repair.begin() + lost);
    return chosen;
}

TEST(FecCode, BothPathsRebuildIdenticalBytes) {
    // Sizes around ISA-L's vector widths (16, 32 and 64 bytes, below which it
    // falls back to bytes, and whose remainders it redoes from the end), odd
    // sizes, and geometries whose tables are too large for the pattern cache
    // (k * lost > 512).
    struct Case {
        int k, n, sz;
        int groups;
    };
    const Case cases[] = {
        {1, 2, 1, 8},       {1, 3, 17, 8},      {2, 3, 15, 20},   {3, 7, 31, 40},    {4, 6, 63, 40},
        {5, 9, 16, 40},     {6, 10, 32, 40},    {7, 11, 64, 40},  {8, 12, 65, 40},   {10, 14, 1, 40},
        {10, 14, 97, 60},   {10, 14, 1404, 40}, {12, 20, 33, 40}, {16, 24, 127, 40}, {32, 40, 1404, 20},
        {32, 40, 1470, 10}, {23, 46, 257, 20},  {64, 80, 200, 8}, {100, 140, 96, 4}, {128, 256, 48, 3},
        {200, 255, 70, 3},  {255, 256, 5, 4},
    };
    for (const Case& c : cases) {
        const unsigned seed = 7919u * c.k + 31u * c.n + c.sz;
        SCOPED_TRACE("k=" + std::to_string(c.k) + " n=" + std::to_string(c.n) +
                     " sz=" + std::to_string(c.sz) + " seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        fecpeer::FecTestEncoder enc(c.k, c.n);
        // More patterns than the cache keeps, each met several times in other
        // arrival orders: entries are hit, missed and replaced.
        std::vector<std::vector<int>> pool;
        for (int p = 0; p < 24; ++p) pool.push_back(randomPattern(c.k, c.n, rng));

        for (int g = 0; g < c.groups; ++g) {
            Received in;
            in.index = pool[rng() % pool.size()];
            std::shuffle(in.index.begin(), in.index.end(), rng);
            // Odd groups carry arbitrary bytes, which no encoder made: both
            // paths must still apply the same linear map.
            const bool encoded = g % 2 == 0;
            const Symbols data = randomData(c.k, c.sz, rng);
            for (int idx : in.index)
                in.symbols.push_back(encoded ? enc.encode(data, idx) : randomData(1, c.sz, rng)[0]);

            fec_code_set_decode_path(FecDecodePath::kScalarReference);
            fec_code* refCode = fec_code_new(c.k, c.n);
            ASSERT_NE(refCode, nullptr);
            const Outcome ref = decodeWith(refCode, in);
            fec_code_set_decode_path(FecDecodePath::kIsal);
            fec_code* code = fec_code_new(c.k, c.n);
            ASSERT_NE(code, nullptr);
            const Outcome fast = decodeWith(code, in);
            // A code made under one path decodes under the other.
            const Outcome crossed = decodeWith(refCode, in);
            fec_free(code);
            fec_free(refCode);

            ASSERT_EQ(ref.result, 0) << "group " << g;
            ASSERT_TRUE(fast == ref) << "group " << g;
            ASSERT_TRUE(crossed == ref) << "group " << g;
            if (encoded) {
                Symbols slots;
                for (int b : fast.slotBuffer) slots.push_back(fast.buffers[b]);
                ASSERT_EQ(slots, data) << "group " << g;
            }
        }
    }
}

TEST(FecCode, ThreadsMakeAndDecodeCodesAtOnce) {
    // k = 47 is used by no other test, so its shared matrix is first built
    // here by several threads at once.
    constexpr int kK = 47, kN = 59, kSize = 200, kThreads = 4, kGroups = 12;
    std::mt19937 rng(47);
    std::vector<Received> groups;
    std::vector<Outcome> expected;
    fec_code_set_decode_path(FecDecodePath::kScalarReference);
    fec_code* refCode = fec_code_new(kK, kN);
    ASSERT_NE(refCode, nullptr);
    for (int g = 0; g < kGroups; ++g) {
        Received in;
        in.index = randomPattern(kK, kN, rng);
        in.symbols = randomData(kK, kSize, rng);
        groups.push_back(in);
        expected.push_back(decodeWith(refCode, in));
    }
    fec_free(refCode);
    fec_code_set_decode_path(FecDecodePath::kIsal);

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<int>> mismatches;
    for (int t = 0; t < kThreads; ++t) {
        mismatches.push_back(std::async(std::launch::async, [&, t] {
            start.wait();
            fec_code* code = fec_code_new(kK, kN);
            if (code == nullptr) return -1;
            int wrong = 0;
            for (int round = 0; round < 3; ++round)
                for (int g = 0; g < kGroups; ++g) {
                    const int which = (g + t) % kGroups;
                    if (!(decodeWith(code, groups[which]) == expected[which])) ++wrong;
                }
            fec_free(code);
            return wrong;
        }));
    }
    go.set_value();
    for (auto& m : mismatches) EXPECT_EQ(m.get(), 0);
}

// Allocator that fails the N-th request from now on (counting from 1).
int g_allocCalls = 0;
int g_failAt = 0;
void* countingAlloc(size_t size) {
    if (++g_allocCalls == g_failAt) return nullptr;
    return std::malloc(size);
}

TEST(FecCode, AllocationFailureIsReportedNotFatal) {
    std::mt19937 rng(3);
    const Symbols data = randomData(11, 40, rng);
    const std::vector<int> chosen = {11, 12, 13, 14, 0, 1, 2, 3, 4, 5, 6};
    fecpeer::FecTestEncoder enc(11, 15);
    Received in;
    in.index = chosen;
    for (int idx : chosen) in.symbols.push_back(enc.encode(data, idx));

    const FecDecodePath paths[] = {FecDecodePath::kScalarReference, FecDecodePath::kIsal};
    for (FecDecodePath path : paths) {
        SCOPED_TRACE(path == FecDecodePath::kIsal ? "isal" : "reference");
        fec_code_set_decode_path(path);
        fec_code_set_alloc(countingAlloc);
        // Fail each allocation of making the code in turn, until none is
        // left to fail. k = 11 is used by no other test: the first pass of
        // the ISA-L path fails while building the shared matrix, which must
        // leave nothing half-built behind.
        fec_code* code = nullptr;
        for (int failAt = 1; code == nullptr; ++failAt) {
            ASSERT_LT(failAt, 64);
            g_allocCalls = 0;
            g_failAt = failAt;
            testing::internal::CaptureStderr();
            code = fec_code_new(11, 15);
            const std::string err = testing::internal::GetCapturedStderr();
            if (code == nullptr) {
                EXPECT_NE(err.find("-- malloc failure allocating "), std::string::npos) << failAt;
            } else {
                EXPECT_LT(g_allocCalls, failAt);
            }
        }

        // Then each allocation of decoding. Every one runs on a fresh thread,
        // so the ISA-L path also meets an empty pattern cache and allocates
        // an entry. A failure either reports 2 with the symbols untouched or,
        // when only caching failed, rebuilds correctly.
        int reported = 0;
        for (int failAt = 1;; ++failAt) {
            ASSERT_LT(failAt, 64);
            g_allocCalls = 0;
            g_failAt = failAt;
            testing::internal::CaptureStderr();
            Outcome o;
            std::thread([&] { o = decodeWith(code, in); }).join();
            testing::internal::GetCapturedStderr();
            if (o.result == 2) {
                ++reported;
                EXPECT_EQ(o.buffers, in.symbols) << failAt;
                continue;
            }
            ASSERT_EQ(o.result, 0) << failAt;
            for (int i = 0; i < 11; ++i) EXPECT_EQ(o.buffers[o.slotBuffer[i]], data[i]) << failAt;
            if (g_allocCalls < failAt) break;
        }
        EXPECT_GT(reported, 0);
        fec_code_set_alloc(nullptr);
        fec_free(code);
    }
    fec_code_set_decode_path(FecDecodePath::kIsal);
}

}  // namespace
