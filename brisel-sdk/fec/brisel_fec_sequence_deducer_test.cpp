/*
 * Checks the table of start sequences against worked values, and that groups outside the limits
 * are refused.
 */
#include "brisel-sdk/fec/brisel_fec_sequence_deducer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BriselFecSequenceDeducer, StartsFollowFromAnyDataSegment) {
    struct Case {
        const char* name;
        uint32_t segmentStart;
        int index, k, n, symbolSize, lastLength;
        std::vector<uint32_t> starts;  // all n entries
    };
    // The first two rows describe one group seen from different segments, so their tables match:
    // 3808 - 2 * 1404 = 1000. In the wrap row, 0x10 - 0x20 gives 0xFFFFFFF0 and the data ends at
    // 0x30 + 5 = 0x35.
    const Case cases[] = {
        {"from index 0", 1000, 0, 4, 6, 1404, 100, {1000, 2404, 3808, 5212, 5312, 6716}},
        {"from index 2", 3808, 2, 4, 6, 1404, 100, {1000, 2404, 3808, 5212, 5312, 6716}},
        {"from the last", 5212, 3, 4, 6, 1404, 1404, {1000, 2404, 3808, 5212, 6616, 8020}},
        // Sequence numbers wrap modulo 2^32.
        {"across the wrap", 0x00000010u, 1, 3, 4, 0x20, 5, {0xFFFFFFF0u, 0x10, 0x30, 0x35}},
    };
    for (const Case& c : cases) {
        brisel::BriselFecSequenceDeducer d;
        ASSERT_TRUE(d.init(c.segmentStart, c.index, c.k, c.n, c.symbolSize, c.lastLength)) << c.name;
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(d.start(i), c.starts[i]) << c.name << " entry " << i;
        EXPECT_EQ(d.dataEnd(), c.starts[c.k]) << c.name;
    }
}

TEST(BriselFecSequenceDeducer, RefusesGroupsItCannotDescribe) {
    struct Case {
        int index, k, n;
    };
    // In order: k below 1, n equal to k, n above 256, index equal to k, negative index.
    const Case cases[] = {{0, 0, 4}, {0, 4, 4}, {0, 4, 300}, {4, 4, 6}, {-1, 4, 6}};
    for (const Case& c : cases) {
        brisel::BriselFecSequenceDeducer d;
        EXPECT_FALSE(d.init(100, c.index, c.k, c.n, 1404, 10));
        EXPECT_FALSE(d.isValid());
        EXPECT_EQ(d.start(0), 0u);
    }
}

}  // namespace
