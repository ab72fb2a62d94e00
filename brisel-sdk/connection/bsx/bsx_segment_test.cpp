/*
 * Pins the BSX segment codec to exact bytes. Writers fill local buffers that are compared with
 * literal wire bytes, and the readers then parse either that output or datagrams assembled by
 * segmentWithOptions. Malformed input goes through checkSegment and readFecHeader side by side,
 * because the two disagree on some option faults and the table records both answers. The order
 * matters for walkOptions: it relies on a header length that checkSegment has accepted, so the
 * table loop calls it only after that check passes.
 */
#include "brisel-sdk/connection/bsx/bsx_segment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brisel {
namespace bsx {
namespace {

using Bytes = std::vector<uint8_t>;

// A segment with the given options after a plain ACK header; the header length
// byte covers the options unless `headerLength` overrides it.
Bytes segmentWithOptions(const Bytes& options, int headerLength = -1, size_t payload = 0) {
    // The size comes from the real options and payload, not from the override, so the length byte
    // can disagree with the datagram. Ten option bytes with an override of 30 give 24 bytes whose
    // header claims 30. Bytes not overwritten stay 0xAB, which makes up the payload.
    Bytes d(kHeaderSize + options.size() + payload, 0xAB);
    SegmentHeader h;
    h.flags = kFlagAck;
    // Zero is itself a header length under test, so a negative value means "no override". The byte
    // holds at most 255, which leaves room for 241 option bytes before the cast would wrap.
    h.headerLength = static_cast<uint8_t>(headerLength >= 0 ? headerLength : kHeaderSize + options.size());
    writeHeader(d.data(), h);
    std::copy(options.begin(), options.end(), d.begin() + kHeaderSize);
    return d;
}

// The bytes within seq and ack all differ, so a swapped byte order shows up in the comparison.
TEST(BsxSegment, HeaderIsBigEndianAndDropsUpperFlagBits) {
    SegmentHeader h;
    // This is 0xFC in memory; the writer has to mask it to 0x0C, the third byte expected below.
    h.flags = 0xF0 | kFlagSyn | kFlagAck;
    h.headerLength = 33;
    h.seq = 0x01020304;
    h.ack = 0xA0B0C0D0;
    h.window = 0xFFFE;
    uint8_t out[kHeaderSize];
    writeHeader(out, h);
    const Bytes expected = {0x6C, 0x6F, 0x0C, 33, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0xFF, 0xFE};
    EXPECT_EQ(Bytes(out, out + kHeaderSize), expected);

    out[2] = 0xFC;  // upper bits set by some sender are ignored on reading
    const SegmentHeader back = readHeader(out);
    EXPECT_EQ(back.magic, kMagic);
    EXPECT_EQ(back.flags, kFlagSyn | kFlagAck);
    EXPECT_EQ(back.headerLength, 33);
    EXPECT_EQ(back.seq, 0x01020304u);
    EXPECT_EQ(back.ack, 0xA0B0C0D0u);
    EXPECT_EQ(back.window, 0xFFFE);
}

TEST(BsxSegment, OptionWritersProduceTheirBytes) {
    const SackBlock blocks[2] = {{0x10, 0x20}, {0x30, 0x40}};
    const uint32_t stats[4] = {1, 2, 3, 4};
    // Longer than the 22-byte limit, so the clamp check below can ask for 30 bytes that really
    // exist.
    const uint8_t fastOpen[30] = {'a', 'b', 'c'};
    struct Case {
        std::string name;
        std::function<size_t(uint8_t*)> write;
        Bytes expected;
    };
    // Multi-byte values are big-endian: 1404 is 0x057C, so the MSS bytes are 5 and 0x7C. The two
    // empty expectations require a return of 0, since a lone kind and length pair would still
    // count as an option.
    const std::vector<Case> cases = {
        {"mss", [](uint8_t* b) { return writeMssOption(b, 1404); }, {2, 4, 0x05, 0x7C}},
        {"window scale", [](uint8_t* b) { return writeWindowScaleOption(b, 6); }, {3, 3, 6}},
        {"sack permitted", [](uint8_t* b) { return writeSackPermittedOption(b); }, {4, 2}},
        {"sack",
         [&](uint8_t* b) { return writeSackOption(b, blocks, 2); },
         {5, 18, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0, 0, 0, 0x40}},
        {"no sack blocks", [&](uint8_t* b) { return writeSackOption(b, blocks, 0); }, {}},
        {"timestamps",
         [](uint8_t* b) { return writeTimestampsOption(b, 0x11223344, 0x55667788); },
         {8, 10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {"fast open",
         [&](uint8_t* b) { return writeFastOpenOption(b, fastOpen, 3); },
         {40, 5, 'a', 'b', 'c'}},
        {"no fast-open data", [&](uint8_t* b) { return writeFastOpenOption(b, fastOpen, 0); }, {}},
        {"transmission count", [](uint8_t* b) { return writeTransmissionCountOption(b, 2); }, {41, 3, 2}},
        {"receive statistics",
         [&](uint8_t* b) { return writeReceiveStatsOption(b, stats); },
         {50, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}},
        {"sent total", [](uint8_t* b) { return writeSentTotalOption(b, 0x01000002); }, {51, 6, 1, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[64] = {};
        // The returned length decides how much of the buffer is compared, so a wrong length fails
        // even when the bytes written are right.
        const size_t n = c.write(buf);
        EXPECT_EQ(Bytes(buf, buf + n), c.expected);
    }

    // Limits: at most four SACK blocks and 22 bytes of fast-open data.
    uint8_t buf[64];
    // Six blocks are cut to four: 2 + 4 * 8 = 34. The length byte must match the returned length,
    // because a reader steps to the next option by that byte. Fast-open data is cut the same way,
    // 2 + 22 = 24.
    const SackBlock many[6] = {};
    EXPECT_EQ(writeSackOption(buf, many, 6), 34u);
    EXPECT_EQ(buf[1], 34);
    EXPECT_EQ(writeFastOpenOption(buf, fastOpen, 30), 24u);
    EXPECT_EQ(buf[1], 24);
}

TEST(BsxSegment, FecOptionPacksItsWordLittleEndian) {
    FecOption fec;
    fec.index = 2;
    fec.k = 4;
    fec.n = 6;
    fec.groupId = 0x01020304;
    fec.redundant = true;
    fec.lastLength = 400;
    fec.symbolSize = 1300;
    uint8_t buf[kFecOptionLength];
    ASSERT_EQ(writeFecOption(buf, kOptFec, fec), kFecOptionLength);
    // Built by hand rather than with packFecWord, so a wrong bit position there cannot cancel out.
    // The word is 0xA2864200, which goes out as 00 42 86 A2, while the index, k, n and group id
    // before it are big-endian.
    const uint32_t word = (1u << 9) | (400u << 10) | (1300u << 21);
    const Bytes expected = {44,
                            16,
                            0,
                            2,
                            0,
                            4,
                            0,
                            6,
                            1,
                            2,
                            3,
                            4,
                            static_cast<uint8_t>(word),
                            static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16),
                            static_cast<uint8_t>(word >> 24)};
    EXPECT_EQ(Bytes(buf, buf + kFecOptionLength), expected);

    // readFecContents expects the 14 content bytes, so the kind and length bytes are stepped over.
    const FecOption back = readFecContents(buf + 2);
    EXPECT_EQ(back.index, 2);
    EXPECT_EQ(back.k, 4);
    EXPECT_EQ(back.n, 6);
    EXPECT_EQ(back.groupId, 0x01020304u);
    EXPECT_TRUE(back.redundant);
    EXPECT_EQ(back.lastLength, 400);
    EXPECT_EQ(back.symbolSize, 1300);

    // Only the low 11 bits of both lengths travel.
    fec.lastLength = 2048 + 5;
    fec.symbolSize = 2047;
    writeFecOption(buf, kOptRebuilt, fec);
    EXPECT_EQ(buf[0], kOptRebuilt);
    // 2053 loses its bit 11 and leaves 5. Unmasked, that bit would land on bit 21 of the word, the
    // lowest bit of the symbol size. 2047 is the largest value that fits and must survive whole.
    EXPECT_EQ(readFecContents(buf + 2).lastLength, 5);
    EXPECT_EQ(readFecContents(buf + 2).symbolSize, 2047);
}

TEST(BsxSegment, RepairAndRebuiltHeadersHaveTheirFixedShape) {
    // The redundant bit is left clear here, so finding it set after writeRepairHeader shows that
    // the writer sets it itself. Index 5 with k = 4 and n = 6 is the second of two repair
    // segments, 4 and 5.
    FecOption fec;
    fec.index = 5;
    fec.k = 4;
    fec.n = 6;
    fec.groupId = 9;
    fec.symbolSize = 1300;
    uint8_t buf[64];
    ASSERT_EQ(writeRepairHeader(buf, fec, 0x1234, 77), kRepairHeaderLength);
    FecHeaderView view;
    // An exact-size copy ends the datagram at the header, which is why the payload length is 0. It
    // also lets a sanitizer catch a read past the header, which the 64-byte buffer would hide.
    const Bytes repair(buf, buf + kRepairHeaderLength);
    ASSERT_EQ(readFecHeader(repair.data(), repair.size(), &view), kSegmentOk);
    EXPECT_EQ(view.header.flags, kFlagAck);
    EXPECT_EQ(view.header.seq, 0u);
    EXPECT_EQ(view.header.ack, 0u);
    EXPECT_EQ(view.header.window, 0x1234);
    EXPECT_TRUE(view.hasFec);
    EXPECT_TRUE(view.fec.redundant);
    EXPECT_EQ(view.payloadLength, 0u);
    ReceivedOptions opts;
    walkOptions(repair.data(), repair.size(), &opts);
    EXPECT_EQ(opts.fecKind, kOptFec);
    EXPECT_EQ(opts.fecOffset, kHeaderSize);
    EXPECT_TRUE(opts.hasSentTotal);
    EXPECT_EQ(opts.sentTotal, 77u);

    fec.redundant = true;  // the rebuilt mark always carries it clear
    ASSERT_EQ(writeRebuiltHeader(buf, 1000, 2000, fec), kRebuiltHeaderLength);
    const SegmentHeader h = readHeader(buf);
    EXPECT_EQ(h.headerLength, kRebuiltHeaderLength);
    EXPECT_EQ(h.seq, 1000u);
    EXPECT_EQ(h.ack, 2000u);
    EXPECT_EQ(h.window, 0);
    walkOptions(buf, kRebuiltHeaderLength, &opts);
    EXPECT_EQ(opts.fecKind, kOptRebuilt);
    EXPECT_FALSE(readFecContents(buf + kHeaderSize + 2).redundant);
}

// Both readers over the same malformed and borderline inputs. Neither ever
// reads outside the datagram (the sanitizer build checks that); each gives the
// result listed.
TEST(BsxSegment, ReadersOnMalformedInput) {
    struct Case {
        std::string name;
        Bytes datagram;
        int engineCheck;  // checkSegment
        int fecResult;    // readFecHeader
        // Engine walk results, when the check passed.
        bool malformed;
        bool hasTimestamps;
        // Usable blocks after the cap of four; 0 also covers a SACK option that was skipped for
        // its length.
        size_t sackBlocks;
        int windowScale;  // -1: not recorded
        // Compared only when readFecHeader succeeds.
        bool fecPresentForFecLayer;
    };
    // Doubles as a marker for how far the walk got. Placed after a bad option it must not be
    // found; placed before one it must be kept, since ending early does not discard earlier finds.
    const Bytes ts = {8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes fec44(16, 0);
    {
        FecOption f;
        f.k = 4;
        f.n = 6;
        writeFecOption(fec44.data(), kOptFec, f);
    }
    // With k equal to n the group has no repair segments, and the FEC layer reports such an option
    // as absent.
    Bytes fecKEqualsN(16, 0);
    {
        FecOption f;
        f.k = 4;
        f.n = 4;
        writeFecOption(fecKEqualsN.data(), kOptFec, f);
    }
    // Only the magic is wrong here; the lengths are valid, so no other check can reject it.
    Bytes badMagic = segmentWithOptions({});
    badMagic[0] = 0x12;
    // 12 is not 2 + 8n, so the option is stepped over by its length without marking the walk
    // malformed.
    Bytes sack12 = {5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0};
    // 42 is 2 + 5 * 8, a well-formed option with five blocks, of which only four are counted.
    Bytes sack42(42, 0);
    sack42[0] = 5;
    sack42[1] = 42;

    // The readers part ways in three places. An option length of 1 ends the engine walk, but the
    // FEC layer goes on because it still advances. A length of 0, or an option past the header
    // length, makes the FEC layer refuse the datagram, while the engine only marks the walk
    // malformed. Kind 0 stops the engine walk, yet the FEC layer still finds the option behind it.
    // The 13 zero bytes also lack the magic, so their result shows that length is checked first.
    const std::vector<Case> cases = {
        {"empty", {}, kSegmentShort, kFecBadHeaderLength, false, false, 0, -1, false},
        {"13 bytes", Bytes(13, 0), kSegmentShort, kFecBadHeaderLength, false, false, 0, -1, false},
        {"header length 13", segmentWithOptions({}, 13), kSegmentShort, kFecBadHeaderLength, false, false, 0,
         -1, false},
        {"header length 0", segmentWithOptions({}, 0, 20), kSegmentShort, kFecBadHeaderLength, false, false,
         0, -1, false},
        {"header length past datagram", segmentWithOptions(ts, 30), kSegmentShort, kFecBadHeaderLength, false,
         false, 0, -1, false},
        {"wrong magic", badMagic, kSegmentBadMagic, kFecBadMagic, false, false, 0, -1, false},
        {"plain", segmentWithOptions({}, -1, 100), kSegmentOk, kSegmentOk, false, false, 0, -1, false},
        {"option length 0", segmentWithOptions(cat({{8, 0}, ts})), kSegmentOk, kFecBadHeaderLength, true,
         false, 0, -1, false},
        {"option length 1", segmentWithOptions(cat({{3, 1}, ts})), kSegmentOk, kSegmentOk, true, false, 0, -1,
         false},
        {"length byte missing", segmentWithOptions(cat({ts, {3}})), kSegmentOk, kFecBadHeaderLength, true,
         true, 0, -1, false},
        {"option past header length", segmentWithOptions(cat({ts, {3, 4, 1}})), kSegmentOk,
         kFecBadHeaderLength, true, true, 0, -1, false},
        {"sack length 12", segmentWithOptions(sack12), kSegmentOk, kSegmentOk, false, false, 0, -1, false},
        {"sack length 42", segmentWithOptions(sack42), kSegmentOk, kSegmentOk, false, false, 4, -1, false},
        {"window scale 15", segmentWithOptions({3, 3, 15}), kSegmentOk, kSegmentOk, false, false, 0, 14,
         false},
        {"window scale wrong length", segmentWithOptions({3, 4, 7, 0}), kSegmentOk, kSegmentOk, false, false,
         0, -1, false},
        {"fast-open and tx count skipped", segmentWithOptions(cat({{40, 4, 1, 2}, {41, 3, 9}, ts})),
         kSegmentOk, kSegmentOk, false, true, 0, -1, false},
        {"nop padding", segmentWithOptions(cat({{1, 1}, ts})), kSegmentOk, kSegmentOk, false, true, 0, -1,
         false},
        {"end of options stops the engine walk only", segmentWithOptions(cat({{0}, ts, fec44})), kSegmentOk,
         kSegmentOk, false, false, 0, -1, true},
        {"fec k equal n is absent", segmentWithOptions(fecKEqualsN, -1, 10), kSegmentOk, kSegmentOk, false,
         false, 0, -1, false},
        {"fec option", segmentWithOptions(fec44, -1, 10), kSegmentOk, kSegmentOk, false, false, 0, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty vector may return any pointer, so null is passed explicitly to cover the
        // no-buffer case.
        const uint8_t* data = c.datagram.empty() ? nullptr : c.datagram.data();
        EXPECT_EQ(checkSegment(data, c.datagram.size(), kMagic), c.engineCheck);
        FecHeaderView view;
        EXPECT_EQ(readFecHeader(data, c.datagram.size(), &view), c.fecResult);
        if (c.fecResult == kSegmentOk) {
            EXPECT_EQ(view.hasFec, c.fecPresentForFecLayer);
            EXPECT_EQ(view.payloadOffset + view.payloadLength, c.datagram.size());
        }
        // The walk trusts the header length it is given, so rejected datagrams must not reach it.
        if (c.engineCheck != kSegmentOk) continue;
        ReceivedOptions opts;
        // Byte 3 is the header length. Passing the datagram size instead would make the walk read
        // the 0xAB payload as options.
        walkOptions(c.datagram.data(), c.datagram[3], &opts);
        EXPECT_EQ(opts.malformed, c.malformed);
        EXPECT_EQ(opts.hasTimestamps, c.hasTimestamps);
        if (c.hasTimestamps) {
            EXPECT_EQ(opts.tsVal, 1u);
            EXPECT_EQ(opts.tsEcr, 2u);
        }
        // A zero length means no SACK option was recorded, so the block count is not asked for.
        EXPECT_EQ(opts.sackLength ? sackBlockCount(opts.sackLength) : 0u, c.sackBlocks);
        EXPECT_EQ(opts.hasWindowScale, c.windowScale >= 0);
        if (c.windowScale >= 0) {
            EXPECT_EQ(opts.windowScale, c.windowScale);
        }
    }
}

TEST(BsxSegment, WalkKeepsTheLargestSentTotalAndTheLastStatistics) {
    // The larger sent total comes first, so a walk that kept the last one would report 3 instead
    // of 9. The MSS and SACK-permitted options at the end show that the walk steps correctly over
    // the 18-byte statistics.
    const Bytes options = {51, 6, 0, 0, 0, 9, 51, 6, 0, 0, 0, 3, 50, 18, 0, 0,    0, 1,
                           0,  0, 0, 2, 0, 0, 0,  3, 0, 0, 0, 4, 2,  4,  5, 0x7C, 4, 2};
    const Bytes d = segmentWithOptions(options);
    ReceivedOptions opts;
    // There is no payload, so the datagram size equals the header length, 14 + 36 = 50.
    walkOptions(d.data(), d.size(), &opts);
    EXPECT_TRUE(opts.hasSentTotal);
    EXPECT_EQ(opts.sentTotal, 9u);
    EXPECT_TRUE(opts.hasReceiveStats);
    EXPECT_EQ(opts.receiveStats[3], 4u);
    EXPECT_TRUE(opts.hasMss);
    EXPECT_EQ(opts.mss, 1404);
    EXPECT_TRUE(opts.sackPermitted);
}

}  // namespace
}  // namespace bsx
}  // namespace brisel
