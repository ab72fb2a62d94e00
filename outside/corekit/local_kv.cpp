/*
 * Stores tagged byte strings under 16-bit keys and converts them to and from one flat buffer. A
 * nested packer is flattened when it is put, so packing only has to measure the entries and copy
 * them out in map order. Unpacking clears the object, walks the entries while tracking the bytes
 * left, and recurses into nested values to check them, yet keeps those as packed bytes. GetKv
 * unpacks them again on request.
 */
#include "outside/corekit/local_kv.h"

#include <cstring>

namespace corekit {
namespace {

constexpr size_t kCountBytes = 4;
// Key, kind and length: 7 bytes. The offsets 2 and 3 used in packInto and unpack follow from this
// order.
constexpr size_t kEntryHeadBytes = 2 + 1 + 4;

// Writing byte by byte keeps the layout independent of the host's byte order and alignment: 0x1234
// becomes 0x34, 0x12.
void put16(unsigned char* out, uint16_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t get16(const unsigned char* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

uint32_t get32(const unsigned char* in) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

bool CLocalKv::Put(uint16_t key, const std::string& text) {
    if (text.size() > kMaxValueBytes) return false;
    m_values[key] = Value{kText, text};
    return true;
}

bool CLocalKv::Put(uint16_t key, const tagRawBuffer& raw) {
    // Zero length with null data is allowed. The 16-bit length keeps a raw value far below
    // kMaxValueBytes, so no size check is needed.
    if (raw.length > 0 && raw.data == nullptr) return false;
    m_values[key] = Value{kRaw, std::string(reinterpret_cast<const char*>(raw.data), raw.length)};
    return true;
}

bool CLocalKv::Put(uint16_t key, const CLocalKv& nested) {
    // Takes a snapshot: later changes to nested do not reach the stored bytes. An empty packer
    // still takes 4 bytes for its count.
    const size_t size = nested.packedSize();
    if (size > kMaxValueBytes) return false;
    std::string bytes(size, '\0');
    nested.packInto(reinterpret_cast<unsigned char*>(&bytes[0]));
    m_values[key] = Value{kNested, std::move(bytes)};
    return true;
}

size_t CLocalKv::packedSize() const {
    // A packer holding just the text "abc" needs 4 + 7 + 3 = 14 bytes.
    size_t size = kCountBytes;
    for (const auto& entry : m_values) size += kEntryHeadBytes + entry.second.bytes.size();
    return size;
}

// Does no bounds check; the caller must provide at least packedSize() bytes.
void CLocalKv::packInto(unsigned char* out) const {
    put32(out, static_cast<uint32_t>(m_values.size()));
    out += kCountBytes;
    for (const auto& entry : m_values) {
        put16(out, entry.first);
        out[2] = entry.second.kind;
        put32(out + 3, static_cast<uint32_t>(entry.second.bytes.size()));
        out += kEntryHeadBytes;
        if (!entry.second.bytes.empty())
            std::memcpy(out, entry.second.bytes.data(), entry.second.bytes.size());
        out += entry.second.bytes.size();
    }
}

bool CLocalKv::PackToBuffer(unsigned long& size, void* buffer) const {
    const size_t needed = packedSize();
    if (buffer == nullptr) {
        size = needed;
        return true;
    }
    if (size < needed) {
        size = needed;
        return false;
    }
    packInto(static_cast<unsigned char*>(buffer));
    size = needed;
    return true;
}

bool CLocalKv::UnpackFromBuffer(const void* buffer, unsigned long size) {
    m_values.clear();
    if (buffer == nullptr || !unpack(static_cast<const unsigned char*>(buffer), size, 1)) {
        // unpack stores entries as it goes, so a failure at a later entry leaves earlier ones
        // behind that must be dropped.
        m_values.clear();
        return false;
    }
    return true;
}

bool CLocalKv::unpack(const unsigned char* in, size_t size, int depth) {
    if (depth > kMaxDepth || size < kCountBytes) return false;
    const uint32_t count = get32(in);
    size_t left = size - kCountBytes;
    in += kCountBytes;
    // Every entry needs its head, so a count beyond that is refused before
    // anything is stored.
    if (count > left / kEntryHeadBytes) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (left < kEntryHeadBytes) return false;
        const uint16_t key = get16(in);
        const uint8_t kind = in[2];
        const uint32_t length = get32(in + 3);
        in += kEntryHeadBytes;
        left -= kEntryHeadBytes;
        // left already excludes the head, so the comparison cannot wrap, whatever length the
        // buffer claims.
        if (length > left) return false;
        if (kind != kText && kind != kRaw && kind != kNested) return false;
        // tagRawBuffer has a 16-bit length, so Put cannot produce a longer raw entry.
        if (kind == kRaw && length > 0xFFFF) return false;
        if (m_values.count(key) != 0) return false;
        if (kind == kNested) {
            // inner serves only as a check and is discarded; a damaged nested value thus fails the
            // whole buffer now rather than a later GetKv.
            CLocalKv inner;
            if (!inner.unpack(in, length, depth + 1)) return false;
        }
        m_values[key] =
            Value{static_cast<Kind>(kind), std::string(reinterpret_cast<const char*>(in), length)};
        in += length;
        left -= length;
    }
    // For a nested value this also means that its entries must fill the declared length exactly.
    return left == 0;
}

bool CLocalKv::GetString(uint16_t key, std::string& text) const {
    auto it = m_values.find(key);
    if (it == m_values.end() || it->second.kind != kText) return false;
    text = it->second.bytes;
    return true;
}

bool CLocalKv::GetRawBuffer(uint16_t key, std::string& bytes) const {
    auto it = m_values.find(key);
    if (it == m_values.end() || it->second.kind != kRaw) return false;
    bytes = it->second.bytes;
    return true;
}

bool CLocalKv::GetKv(uint16_t key, CLocalKv& nested) const {
    auto it = m_values.find(key);
    if (it == m_values.end() || it->second.kind != kNested) return false;
    return nested.UnpackFromBuffer(it->second.bytes.data(), it->second.bytes.size());
}

}  // namespace corekit
