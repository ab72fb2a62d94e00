#include "player/ui/game/audio/audio_ring_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(AudioRingBufferTest, CreateRefusesEmptyCapacities) {
    EXPECT_EQ(AudioRingBuffer::create(0), nullptr);
    EXPECT_EQ(AudioRingBuffer::create(-5), nullptr);
    AudioRingBuffer* ring = AudioRingBuffer::create(16384);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacity(), 16384);
    EXPECT_EQ(ring->freeSpace(), 16384);
    ring->destroy();
}

// One ring of 16 bytes through a sequence of writes and reads; the bytes
// written are a running counter, so every read must continue it in order,
// across the wrap at the end of the storage.
TEST(AudioRingBufferTest, WritesAndReadsAllOrNothingAcrossTheWrap) {
    struct Step {
        char op;  // 'w' write, 'r' read, 'W' write from null, 'R' read into null
        int64_t count;
        int64_t result;
        int64_t freeAfter;
    } const steps[] = {
        {'w', 10, 10, 6}, {'w', 7, 0, 6},    {'r', 4, 4, 10},   {'w', 10, 10, 0},
        {'w', 1, 0, 0},   {'r', 17, 0, 0},   {'r', 16, 16, 16}, {'r', 1, 0, 16},
        {'w', 0, 0, 16},  {'w', -3, 0, 16},  {'W', 4, 0, 16},   {'w', 14, 14, 2},
        {'R', 4, 0, 2},   {'r', 14, 14, 16}, {'w', 16, 16, 0},  {'r', 16, 16, 16},
    };
    AudioRingBuffer* ring = AudioRingBuffer::create(16);
    ASSERT_NE(ring, nullptr);
    uint8_t nextWrite = 0, nextRead = 0;
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << n++ << " " << s.op << s.count);
        std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(s.count, 1)));
        int64_t got = 0;
        switch (s.op) {
            case 'w':
                for (auto& b : bytes) b = nextWrite++;
                got = ring->write(bytes.data(), s.count);
                if (got == 0) nextWrite = static_cast<uint8_t>(nextWrite - bytes.size());
                break;
            case 'W':
                got = ring->write(nullptr, s.count);
                break;
            case 'r':
                got = ring->read(bytes.data(), s.count);
                for (int64_t i = 0; i < got; ++i) EXPECT_EQ(bytes[static_cast<size_t>(i)], nextRead++) << i;
                break;
            case 'R':
                got = ring->read(nullptr, s.count);
                break;
        }
        EXPECT_EQ(got, s.result);
        EXPECT_EQ(ring->freeSpace(), s.freeAfter);
        EXPECT_EQ(ring->size(), 16 - s.freeAfter);
    }
    ring->destroy();
}

}  // namespace
