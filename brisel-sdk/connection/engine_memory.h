#pragma once

#include <cstddef>
#include <vector>

namespace brisel {

// The BSX engine's allocator for one connection: every received segment, every
// queued send segment and most acknowledgements are a short-lived block of
// about 1.5 KB, just above what the C library's per-thread cache serves
// quickly. Blocks up to kBlockBytes (with the bookkeeping in front) come from
// and go back to a list of spare blocks of that size; larger ones are plain
// allocations. At most kMaxSpare blocks are kept; the rest go back to the
// system.
//
// Not thread-safe: used on the connection's thread (the input/output
// thread), like the engine. Every block must be released before the object
// goes; spares are freed then.
class EngineMemory {
public:
    static constexpr size_t kBlockBytes = 2048;  // a segment record with a whole datagram fits
    static constexpr size_t kMaxSpare = 64;

    EngineMemory() = default;
    ~EngineMemory();
    EngineMemory(const EngineMemory&) = delete;
    EngineMemory& operator=(const EngineMemory&) = delete;

    // Memory for size bytes, aligned like malloc's; null for size 0 or when
    // the system has none.
    void* allocate(size_t size);
    // Takes back what allocate gave (null is ignored).
    void release(void* memory);

    size_t spareBlocks() const { return m_spare.size(); }

private:
    std::vector<void*> m_spare;  // whole blocks, bookkeeping included
};

}  // namespace brisel
