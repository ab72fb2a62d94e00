#include "brisel-sdk/fec/fec_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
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

// Allocator that fails the N-th request from now on (counting from 1).
int g_allocCalls = 0;
int g_failAt = 0;
void* countingAlloc(size_t size) {
    if (++g_allocCalls == g_failAt) return nullptr;
    return std::malloc(size);
}

TEST(FecCode, AllocationFailureIsReportedNotFatal) {
    fecpeer::FecTestEncoder enc(10, 14);
    std::mt19937 rng(3);
    const Symbols data = randomData(10, 40, rng);
    const std::vector<int> chosen = {10, 11, 12, 13, 0, 1, 2, 3, 4, 5};

    // Count the allocations of one successful make-and-decode.
    g_allocCalls = 0;
    g_failAt = -1;
    fec_code_set_alloc(countingAlloc);
    fec_code* code = fec_code_new(10, 14);
    const int newCalls = g_allocCalls;
    int result = -1;
    decodeFrom(code, enc, data, chosen, &result);
    const int decodeCalls = g_allocCalls - newCalls;
    ASSERT_EQ(result, 0);
    ASSERT_GT(newCalls, 0);
    ASSERT_GT(decodeCalls, 0);

    for (int failAt = 1; failAt <= newCalls; ++failAt) {
        g_allocCalls = 0;
        g_failAt = failAt;
        testing::internal::CaptureStderr();
        EXPECT_EQ(fec_code_new(10, 14), nullptr) << "failing allocation " << failAt;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("-- malloc failure allocating "),
                  std::string::npos);
    }
    for (int failAt = 1; failAt <= decodeCalls; ++failAt) {
        g_allocCalls = 0;
        g_failAt = failAt;
        testing::internal::CaptureStderr();
        decodeFrom(code, enc, data, chosen, &result);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 2) << "failing allocation " << failAt;
    }
    // The code still works once memory is back.
    g_failAt = -1;
    decodeFrom(code, enc, data, chosen, &result);
    EXPECT_EQ(result, 0);
    fec_code_set_alloc(nullptr);
    fec_free(code);
}

}  // namespace
