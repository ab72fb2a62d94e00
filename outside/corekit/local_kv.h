#pragma once

// A key-value packer: values under unsigned 16-bit keys, packed into one
// flat buffer that another process (or a later run) unpacks again.
//
// A value is a text, a raw buffer (at most 65535 bytes: its length is 16
// bits) or a nested packer. Putting a key that is present replaces its
// value. Packing writes the keys in ascending order, so equal content gives
// equal bytes.
//
// Layout, all numbers little-endian:
//   u32 count, then `count` entries of
//   u16 key, u8 kind (1 text, 2 raw, 3 nested), u32 length, `length` bytes
// where a nested value's bytes are that packer's own layout.
//
// UnpackFromBuffer takes the bytes as untrusted: every length is checked
// against what is left, kinds against their range, keys against
// duplicates, nesting against kMaxDepth, and a buffer with bytes left over
// after its last entry is refused. A refused buffer leaves the packer empty.
//
// Threads: one object on one thread at a time.

#include "outside/corekit/corekit_export.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace corekit {

// A view of bytes that the caller owns.
struct tagRawBuffer {
    uint16_t length = 0;
    const unsigned char* data = nullptr;
};

class COREKIT_API CLocalKv {
public:
    // Deepest nesting UnpackFromBuffer accepts (the outer packer is depth 1).
    static constexpr int kMaxDepth = 16;
    // Largest text or packed nested value Put accepts, in bytes.
    static constexpr size_t kMaxValueBytes = 16u << 20;

    // False, nothing stored, for a value above kMaxValueBytes or a raw
    // buffer with a length but no data.
    bool Put(uint16_t key, const std::string& text);
    bool Put(uint16_t key, const tagRawBuffer& raw);
    bool Put(uint16_t key, const CLocalKv& nested);

    // The number of keys held.
    size_t GetDataMapSize() const { return m_values.size(); }
    void Clear() { m_values.clear(); }

    // With a null buffer: sets size to the packed length and returns true.
    // With a buffer: size is its capacity; writes the packed bytes and sets
    // size to their length, or returns false (size set to the length needed,
    // nothing written) when the capacity is too small.
    bool PackToBuffer(unsigned long& size, void* buffer) const;

    // Replaces the content by what the bytes hold; false (and empty) when
    // they are not a complete packed buffer.
    bool UnpackFromBuffer(const void* buffer, unsigned long size);

    // False when the key is missing or holds another kind of value.
    bool GetString(uint16_t key, std::string& text) const;
    bool GetRawBuffer(uint16_t key, std::string& bytes) const;
    bool GetKv(uint16_t key, CLocalKv& nested) const;

private:
    enum Kind : uint8_t { kText = 1, kRaw = 2, kNested = 3 };
    struct Value {
        Kind kind;
        std::string bytes;  // a nested value is kept packed
    };

    size_t packedSize() const;
    void packInto(unsigned char* out) const;
    bool unpack(const unsigned char* in, size_t size, int depth);

    std::map<uint16_t, Value> m_values;
};

}  // namespace corekit
