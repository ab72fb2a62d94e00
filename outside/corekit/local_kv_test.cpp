/*
 * Exercises the key-value packer through its public calls: round trips of the three value kinds,
 * the size protocol of PackToBuffer, and the refusal of damaged or too deeply nested buffers. Most
 * tests build a packer, flatten it with the pack helper and unpack the bytes into a second object.
 * The refusal tests alter or shorten valid bytes, so their offsets depend on the exact packed
 * layout.
 */
#include "outside/corekit/local_kv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corekit::CLocalKv;
using corekit::tagRawBuffer;

// Uses the two-step protocol: a null buffer asks for the length, then a buffer of exactly that
// capacity must be accepted and filled.
std::vector<unsigned char> pack(const CLocalKv& kv) {
    unsigned long size = 0;
    EXPECT_TRUE(kv.PackToBuffer(size, nullptr));
    std::vector<unsigned char> bytes(size);
    EXPECT_TRUE(kv.PackToBuffer(size, bytes.data()));
    EXPECT_EQ(size, bytes.size());
    return bytes;
}

TEST(CorekitLocalKv, RoundTripsTextsRawBuffersAndNestedPackers) {
    std::vector<unsigned char> big(65535);
    // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before it
    // repeats.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    CLocalKv inner;
    ASSERT_TRUE(inner.Put(1, std::string("inner text")));
    ASSERT_TRUE(inner.Put(2, tagRawBuffer{3, reinterpret_cast<const unsigned char*>("\0\1\2")}));
    CLocalKv outer;
    // The explicit length carries the text past its zero byte at index 14, where construction from
    // the pointer alone would stop.
    ASSERT_TRUE(outer.Put(0xFFFF, std::string("\xe4\xb8\xad text with \0 inside", 21)));
    ASSERT_TRUE(outer.Put(7, tagRawBuffer{65535, big.data()}));
    ASSERT_TRUE(outer.Put(8, inner));
    ASSERT_TRUE(outer.Put(9, std::string()));
    // A null pointer is valid here because the length is 0; with a length of 4 it is refused, as
    // the last test shows.
    ASSERT_TRUE(outer.Put(10, tagRawBuffer{0, nullptr}));
    ASSERT_TRUE(outer.Put(11, CLocalKv()));
    EXPECT_EQ(outer.GetDataMapSize(), 6u);

    const std::vector<unsigned char> bytes = pack(outer);
    CLocalKv back;
    ASSERT_TRUE(back.UnpackFromBuffer(bytes.data(), bytes.size()));
    EXPECT_EQ(back.GetDataMapSize(), 6u);
    std::string text;
    ASSERT_TRUE(back.GetString(0xFFFF, text));
    EXPECT_EQ(text, std::string("\xe4\xb8\xad text with \0 inside", 21));
    std::string raw;
    ASSERT_TRUE(back.GetRawBuffer(7, raw));
    EXPECT_EQ(raw, std::string(big.begin(), big.end()));
    CLocalKv nested;
    ASSERT_TRUE(back.GetKv(8, nested));
    ASSERT_TRUE(nested.GetString(1, text));
    EXPECT_EQ(text, "inner text");
    ASSERT_TRUE(nested.GetRawBuffer(2, raw));
    EXPECT_EQ(raw, std::string("\0\1\2", 3));
    ASSERT_TRUE(back.GetString(9, text));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(back.GetRawBuffer(10, raw));
    EXPECT_EQ(raw, "");
    ASSERT_TRUE(back.GetKv(11, nested));
    EXPECT_EQ(nested.GetDataMapSize(), 0u);
    // A key of another kind is not handed out as this one.
    EXPECT_FALSE(back.GetString(7, text));
    EXPECT_FALSE(back.GetKv(9, nested));
    // Key 12 was never put, so this covers a missing key rather than a wrong kind.
    EXPECT_FALSE(back.GetRawBuffer(12, raw));
    // Packing again gives the same bytes.
    EXPECT_EQ(pack(back), bytes);
}

TEST(CorekitLocalKv, AnEmptyPackerRoundTrips) {
    CLocalKv empty;
    const std::vector<unsigned char> bytes = pack(empty);
    CLocalKv back;
    // The old entry proves that unpacking replaces the content instead of merging into it, even
    // when the buffer holds only a zero count.
    ASSERT_TRUE(back.Put(1, std::string("old")));
    ASSERT_TRUE(back.UnpackFromBuffer(bytes.data(), bytes.size()));
    EXPECT_EQ(back.GetDataMapSize(), 0u);
}

TEST(CorekitLocalKv, PackingIntoASmallBufferWritesNothing) {
    CLocalKv kv;
    kv.Put(1, std::string("abc"));
    unsigned long size = 0;
    kv.PackToBuffer(size, nullptr);
    // The 0xAA fill makes a stray write visible. The packed size is 4 + 7 + 3 = 14, so the call
    // below offers 13 bytes.
    std::vector<unsigned char> bytes(size, 0xAA);
    unsigned long capacity = size - 1;
    EXPECT_FALSE(kv.PackToBuffer(capacity, bytes.data()));
    EXPECT_EQ(capacity, size);
    EXPECT_EQ(bytes, std::vector<unsigned char>(size, 0xAA));
}

TEST(CorekitLocalKv, RefusesEveryTruncationAndDamagedBuffers) {
    CLocalKv inner;
    inner.Put(3, std::string("deep"));
    CLocalKv kv;
    kv.Put(1, std::string("text"));
    kv.Put(2, inner);
    const std::vector<unsigned char> bytes = pack(kv);
    // The full buffer has 37 bytes: 4 for the count, 11 for the text entry and 22 for the nested
    // one. A cut at 15 ends cleanly after the first entry but fails the count check, as 11 bytes
    // cannot hold two heads. A cut at 18 passes that check and fails at the second head.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        CLocalKv back;
        back.Put(9, std::string("stale"));
        EXPECT_FALSE(back.UnpackFromBuffer(bytes.data(), cut));
        EXPECT_EQ(back.GetDataMapSize(), 0u);
    }
    // One byte more than the entries hold.
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    CLocalKv back;
    EXPECT_FALSE(back.UnpackFromBuffer(longer.data(), longer.size()));

    struct Damage {
        const char* what;
        // Offsets start with the 4 count bytes, followed by the first entry's 7-byte head and its
        // 4 text bytes. The second key therefore begins at 15, and its low byte changes from 2 to
        // 1.
        size_t offset;
        unsigned char value;
    } damages[] = {
        {"count far beyond the bytes", 3, 0xFF},
        {"unknown kind", 4 + 2, 9},
        {"length beyond the bytes", 4 + 3 + 3, 0xFF},
        {"duplicate key", 4 + 7 + 4, 1},  // the second entry's key becomes 1
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        // A fresh copy for each case keeps one damage from hiding another.
        std::vector<unsigned char> broken = bytes;
        broken[d.offset] = d.value;
        EXPECT_FALSE(back.UnpackFromBuffer(broken.data(), broken.size()));
    }
    EXPECT_FALSE(back.UnpackFromBuffer(nullptr, 10));
}

TEST(CorekitLocalKv, RefusesNestingDeeperThanTheLimit) {
    CLocalKv level;
    level.Put(1, std::string("bottom"));
    // Each pass wraps the packer once more. Starting from one level, 15 passes give 16, so the
    // innermost packer sits exactly at kMaxDepth.
    for (int depth = 2; depth <= CLocalKv::kMaxDepth; ++depth) {
        CLocalKv outer;
        outer.Put(1, level);
        level = std::move(outer);
    }
    std::vector<unsigned char> bytes = pack(level);
    CLocalKv back;
    EXPECT_TRUE(back.UnpackFromBuffer(bytes.data(), bytes.size()));
    CLocalKv deeper;
    // One more wrapper pushes the innermost packer to depth 17. Put does not limit depth, so the
    // refusal comes from unpacking.
    deeper.Put(1, level);
    bytes = pack(deeper);
    EXPECT_FALSE(back.UnpackFromBuffer(bytes.data(), bytes.size()));
}

TEST(CorekitLocalKv, RefusesARawBufferWithALengthButNoBytes) {
    CLocalKv kv;
    EXPECT_FALSE(kv.Put(1, tagRawBuffer{4, nullptr}));
    EXPECT_EQ(kv.GetDataMapSize(), 0u);
}

}  // namespace
