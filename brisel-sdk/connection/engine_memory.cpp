#include "brisel-sdk/connection/engine_memory.h"

#include <cstdint>
#include <cstdlib>

namespace brisel {

namespace {

// In front of every block: whether it is one of the kBlockBytes blocks. As
// large as malloc's alignment, so what follows keeps that alignment.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    bool pooled;
};

}  // namespace

EngineMemory::~EngineMemory() {
    for (void* block : m_spare) std::free(block);
}

void* EngineMemory::allocate(size_t size) {
    if (size == 0) return nullptr;
    const bool pooled = size <= kBlockBytes - sizeof(BlockHeader);
    void* block = nullptr;
    if (pooled && !m_spare.empty()) {
        block = m_spare.back();
        m_spare.pop_back();
    } else {
        block = std::malloc(pooled ? kBlockBytes : size + sizeof(BlockHeader));
        if (block == nullptr) return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(block);
    header->pooled = pooled;
    return header + 1;
}

void EngineMemory::release(void* memory) {
    if (memory == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(memory) - 1;
    if (header->pooled && m_spare.size() < kMaxSpare) {
        m_spare.push_back(header);
        return;
    }
    std::free(header);
}

}  // namespace brisel
