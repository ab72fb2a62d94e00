/*
 * Feeds known symbols to an erasure decoder and checks the input results, the rebuilt bytes and
 * the log lines. Repair symbols come from a separate test encoder made with the same k and n as
 * the decoder. The fixture sends log output to a global list that the tests count, and the last
 * test swaps the allocator of the FEC code to make a decode fail. Both hooks are global, so each
 * is put back after use.
 */
#include "brisel-sdk/fec/brisel_fec_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brisel-sdk/fec/fec_code.h"
#include "brisel-sdk/log/log.h"
#include "tests/peers/fec_sender/fec_test_encoder.h"

namespace {

std::vector<std::string> g_lines;
int collect(int, const char* line) {
    g_lines.emplace_back(line);
    return 0;
}

class BriselFecDecoderTest : public testing::Test {
protected:
    void SetUp() override {
        // The list outlives each test, so it is emptied first; otherwise the counts would include
        // lines of earlier tests.
        g_lines.clear();
        brisel::setLogLevel(brisel::kLogVerbose);
        brisel::setLogCallback(collect);
    }
    void TearDown() override { brisel::setLogCallback(nullptr); }

    // Counts lines that contain the text, not occurrences: a line that holds it twice adds one.
    static int countLines(const std::string& text) {
        int c = 0;
        for (const auto& l : g_lines)
            if (l.find(text) != std::string::npos) ++c;
        return c;
    }
};

using Symbols = std::vector<std::vector<uint8_t>>;

// k data symbols of `sz` bytes, the last one `last` bytes long then zero
// padded, as the sender pads it before encoding.
Symbols groupData(int k, int sz, int last, unsigned seed) {
    std::mt19937 rng(seed);
    Symbols d(k, std::vector<uint8_t>(sz, 0));
    for (int i = 0; i < k; ++i)
        for (int b = 0; b < (i == k - 1 ? last : sz); ++b) d[i][b] = static_cast<uint8_t>(rng());
    return d;
}

TEST_F(BriselFecDecoderTest, RebuildsTheMissingDataSymbol) {
    const int k = 4, n = 6, sz = 200, last = 77;
    const Symbols data = groupData(k, sz, last, 11);
    fecpeer::FecTestEncoder enc(k, n);
    brisel::BriselFecDecoder dec;
    ASSERT_TRUE(dec.init(9, k, n, sz, last));

    EXPECT_EQ(dec.input(0, data[0].data(), sz), brisel::BriselFecDecoder::kInputTaken);
    EXPECT_EQ(dec.input(1, data[1].data(), sz), brisel::BriselFecDecoder::kInputTaken);
    // The last data segment carries only its own bytes; the decoder pads it.
    EXPECT_EQ(dec.input(3, data[3].data(), last), brisel::BriselFecDecoder::kInputTaken);
    const std::vector<uint8_t> repair = enc.encode(data, 4);
    // Symbols 0, 1 and 3 plus repair symbol 4 make k = 4 distinct symbols, enough to solve for
    // symbol 2, so this input reports completion.
    EXPECT_EQ(dec.input(4, repair.data(), sz), brisel::BriselFecDecoder::kInputCompleted);

    ASSERT_EQ(dec.missing(), std::vector<int>{2});
    ASSERT_NE(dec.symbol(2), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(dec.symbol(2), dec.symbol(2) + sz), data[2]);
    EXPECT_FALSE(dec.isFinished());
    // Later symbols of a complete group change nothing.
    EXPECT_EQ(dec.input(5, enc.encode(data, 5).data(), sz), brisel::BriselFecDecoder::kInputIgnored);
    // The rebuilt bytes are compared before this call, because symbol(2) returns null afterwards.
    dec.finish();
    EXPECT_TRUE(dec.isFinished());
    EXPECT_EQ(dec.symbol(2), nullptr);
}

TEST_F(BriselFecDecoderTest, AllDataReceivedFinishesWithoutDecoding) {
    const Symbols data = groupData(3, 50, 50, 5);
    brisel::BriselFecDecoder dec;
    ASSERT_TRUE(dec.init(1, 3, 5, 50, 50));
    // All k = 3 data symbols arrive, so nothing is missing and the group is finished without a
    // call to finish().
    for (int i = 0; i < 3; ++i) dec.input(i, data[i].data(), 50);
    EXPECT_TRUE(dec.missing().empty());
    EXPECT_TRUE(dec.isFinished());
}

TEST_F(BriselFecDecoderTest, BadSymbolsAreRejectedOrIgnored) {
    struct Case {
        const char* name;
        int index;
        int length;
        brisel::BriselFecDecoder::InputResult result;
    };
    // The cases run in order on one decoder: the repeated index needs the first entry before it.
    // Only two symbols are taken, below k = 4, so the group never completes and completion cannot
    // affect a result.
    const Case cases[] = {
        {"first", 0, 64, brisel::BriselFecDecoder::kInputTaken},
        {"same index again", 0, 64, brisel::BriselFecDecoder::kInputIgnored},
        {"longer than the symbol", 1, 65, brisel::BriselFecDecoder::kInputRejected},
        {"index n", 6, 64, brisel::BriselFecDecoder::kInputRejected},
        {"negative index", -1, 64, brisel::BriselFecDecoder::kInputRejected},
        {"negative length", 1, -1, brisel::BriselFecDecoder::kInputRejected},
        {"second", 5, 64, brisel::BriselFecDecoder::kInputTaken},
    };
    std::vector<uint8_t> payload(100, 0xAB);
    brisel::BriselFecDecoder dec;
    ASSERT_TRUE(dec.init(3, 4, 6, 64, 64));
    int rejected = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(dec.input(c.index, payload.data(), c.length), c.result) << c.name;
        if (c.result == brisel::BriselFecDecoder::kInputRejected) ++rejected;
    }
    EXPECT_EQ(dec.inputCount(), 2);
    // Four of the seven cases are rejected, and each must log one error line; the ignored
    // duplicate must log none.
    EXPECT_EQ(countLines("[E] "), rejected);
    EXPECT_EQ(countLines("fec decoder input error parameter\n"), rejected);
}

TEST_F(BriselFecDecoderTest, UnusableGroupsAreRefusedAndTakeNoSymbols) {
    struct Case {
        const char* name;
        int k, n, symbolSize, lastLength;
    };
    const Case cases[] = {
        // 30-byte rebuilt header + symbol must fit 1500 bytes.
        {"symbol size 2047", 4, 6, 2047, 100},
        {"symbol size 1471", 4, 6, 1471, 100},
        {"symbol size 0", 4, 6, 0, 0},
        {"last length past the symbol", 4, 6, 100, 101},
        {"k = 0", 0, 6, 100, 100},
        {"k above n", 8, 6, 100, 100},
        {"n above 256", 4, 300, 100, 100},
    };
    std::vector<uint8_t> payload(2047, 1);
    for (const Case& c : cases) {
        brisel::BriselFecDecoder dec;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(dec.init(7, c.k, c.n, c.symbolSize, c.lastLength)) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(dec.isInitialized()) << c.name;
        EXPECT_EQ(dec.input(0, payload.data(), 10), brisel::BriselFecDecoder::kInputRejected) << c.name;
        EXPECT_EQ(dec.inputCount(), 0) << c.name;
    }
    brisel::BriselFecDecoder largest;
    // 30 + 1470 is exactly 1500, the largest size that fits; 1471 above is one byte over.
    EXPECT_TRUE(largest.init(7, 4, 6, 1470, 1470));
}

int g_calls = 0;
void* failAll(size_t) {
    ++g_calls;
    return nullptr;
}

TEST_F(BriselFecDecoderTest, FailedDecodeRebuildsNothing) {
    const Symbols data = groupData(4, 32, 32, 2);
    fecpeer::FecTestEncoder enc(4, 6);
    brisel::BriselFecDecoder dec;
    ASSERT_TRUE(dec.init(1, 4, 6, 32, 32));
    dec.input(4, enc.encode(data, 4).data(), 32);
    dec.input(5, enc.encode(data, 5).data(), 32);
    dec.input(0, data[0].data(), 32);
    // Set only after the encoder has run and three symbols are in, so the failing allocations fall
    // in the fourth input, which starts the decode for symbols 2 and 3.
    fec_code_set_alloc(failAll);
    testing::internal::CaptureStderr();
    // Completed means that k symbols have arrived, not that the rebuild worked; the checks below
    // tell the two apart.
    EXPECT_EQ(dec.input(1, data[1].data(), 32), brisel::BriselFecDecoder::kInputCompleted);
    testing::internal::GetCapturedStderr();
    // Null brings back malloc; the hook is process-wide and would otherwise fail later allocations
    // too.
    fec_code_set_alloc(nullptr);
    EXPECT_GT(g_calls, 0);
    // Repair bytes must never be handed on as data.
    EXPECT_TRUE(dec.missing().empty());
    EXPECT_EQ(dec.symbol(2), nullptr);
    EXPECT_EQ(dec.symbol(3), nullptr);
    EXPECT_EQ(countLines("fec decode failed"), 1);
}

}  // namespace
