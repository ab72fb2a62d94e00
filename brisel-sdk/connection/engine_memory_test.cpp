#include "brisel-sdk/connection/engine_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace brisel {
namespace {

// Every size gets at least what it asked for, aligned like malloc (the
// sanitizers catch a block too small for its size), and the spare list
// neither mixes large blocks in nor grows past its bound.
TEST(EngineMemory, BlocksHoldTheirSizeAndSparesStayBounded) {
    EngineMemory memory;
    EXPECT_EQ(memory.allocate(0), nullptr);
    memory.release(nullptr);

    const size_t sizes[] = {1,
                            100,
                            1500,
                            EngineMemory::kBlockBytes - 16,
                            EngineMemory::kBlockBytes,
                            EngineMemory::kBlockBytes * 3};
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (size_t size : sizes) {
            SCOPED_TRACE(size);
            void* p = memory.allocate(size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
            std::memset(p, 0xA5, size);
            memory.release(p);
        }
    }
    // Only the block-sized ones were kept, and reused.
    EXPECT_EQ(memory.spareBlocks(), 1u);

    std::vector<void*> held;
    for (size_t i = 0; i < EngineMemory::kMaxSpare * 2; ++i) held.push_back(memory.allocate(1400));
    for (void* p : held) memory.release(p);
    EXPECT_EQ(memory.spareBlocks(), EngineMemory::kMaxSpare);
}

}  // namespace
}  // namespace brisel
