/*
 * Converts between BSX segment bytes and plain structures, without touching any connection state.
 * The writers fill a caller's buffer and return the bytes used, so a header is built by adding
 * each result to a running offset; none of them checks the buffer's size. On input, checkSegment
 * must accept a datagram before walkOptions reads its options, and sackBlockCount and
 * readSackBlock then decode the SACK option at the offset the walk recorded. readFecHeader does
 * its own checks and walk for code that needs only the FEC option and the payload bounds.
 */
#include "brisel-sdk/connection/bsx/bsx_segment.h"

#include <cstring>

#include "brisel-sdk/common/byte_order.h"

namespace brisel {
namespace bsx {

namespace {

uint16_t load16(const uint8_t* p) {
    uint16_t v = 0;
    getUint16(p, &v);
    return v;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v = 0;
    getUint32(p, &v);
    return v;
}

// Field width in the packed FEC word: values above 2047 lose their upper bits.
constexpr uint32_t kElevenBits = 0x7FF;

}  // namespace

// The fixed fields fill bytes 0 to 13. The flags are masked on writing and again on reading, so
// bits outside kFlagMask never pass through.
void writeHeader(uint8_t* out, const SegmentHeader& header) {
    putUint16(out, header.magic);
    out[2] = header.flags & kFlagMask;
    out[3] = header.headerLength;
    putUint32(out + 4, header.seq);
    putUint32(out + 8, header.ack);
    putUint16(out + 12, header.window);
}

// Reads the fixed fields without a length check, so the caller must first know that they are all
// present.
SegmentHeader readHeader(const uint8_t* in) {
    SegmentHeader h;
    h.magic = load16(in);
    h.flags = in[2] & kFlagMask;
    h.headerLength = in[3];
    h.seq = load32(in + 4);
    h.ack = load32(in + 8);
    h.window = load16(in + 12);
    return h;
}

// Bit 9 holds the redundant flag, bits 10 to 20 lastLength and bits 21 to 31 symbolSize; the low
// nine bits stay zero. A redundant symbol with lastLength 100 and symbolSize 1200 packs to
// 0x96019200.
uint32_t packFecWord(const FecOption& fec) {
    uint32_t word = 0;
    if (fec.redundant) word |= 1u << 9;
    word |= (fec.lastLength & kElevenBits) << 10;
    word |= (fec.symbolSize & kElevenBits) << 21;
    return word;
}

void unpackFecWord(uint32_t word, FecOption* fec) {
    fec->redundant = (word >> 9) & 1u;
    fec->lastLength = static_cast<uint16_t>((word >> 10) & kElevenBits);
    fec->symbolSize = static_cast<uint16_t>((word >> 21) & kElevenBits);
}

size_t writeMssOption(uint8_t* out, uint16_t mss) {
    out[0] = kOptMss;
    out[1] = kMssOptionLength;
    putUint16(out + 2, mss);
    return kMssOptionLength;
}

size_t writeWindowScaleOption(uint8_t* out, uint8_t shift) {
    out[0] = kOptWindowScale;
    out[1] = kWindowScaleOptionLength;
    out[2] = shift;
    return kWindowScaleOptionLength;
}

size_t writeSackPermittedOption(uint8_t* out) {
    out[0] = kOptSackPermitted;
    out[1] = kSackPermittedOptionLength;
    return kSackPermittedOptionLength;
}

size_t writeSackOption(uint8_t* out, const SackBlock* blocks, size_t count) {
    // Extra blocks are dropped from the end, so the caller should put the most important ones
    // first. With no blocks nothing is written, not even the kind byte.
    if (count > kMaxSackBlocks) count = kMaxSackBlocks;
    if (count == 0) return 0;
    const size_t length = kSackOptionBaseLength + count * kSackBlockLength;
    out[0] = kOptSack;
    out[1] = static_cast<uint8_t>(length);
    for (size_t i = 0; i < count; ++i) {
        putUint32(out + 2 + i * kSackBlockLength, blocks[i].start);
        putUint32(out + 6 + i * kSackBlockLength, blocks[i].end);
    }
    return length;
}

size_t writeTimestampsOption(uint8_t* out, uint32_t value, uint32_t echo) {
    out[0] = kOptTimestamps;
    out[1] = kTimestampsOptionLength;
    putUint32(out + 2, value);
    putUint32(out + 6, echo);
    return kTimestampsOptionLength;
}

size_t writeFastOpenOption(uint8_t* out, const uint8_t* data, size_t length) {
    // Data that is too long is cut to the limit rather than refused. A null pointer or an empty
    // length writes nothing and returns 0, so the caller's offset stays right.
    if (length > kMaxFastOpenData) length = kMaxFastOpenData;
    if (data == nullptr || length == 0) return 0;
    out[0] = kOptFastOpen;
    out[1] = static_cast<uint8_t>(kFastOpenOptionBaseLength + length);
    std::memcpy(out + 2, data, length);
    return kFastOpenOptionBaseLength + length;
}

// The count is a single byte; transmit in bsx_output.cpp caps it at 255 before the call.
size_t writeTransmissionCountOption(uint8_t* out, uint8_t earlierTransmissions) {
    out[0] = kOptTransmissionCount;
    out[1] = kTransmissionCountOptionLength;
    out[2] = earlierTransmissions;
    return kTransmissionCountOptionLength;
}

size_t writeFecOption(uint8_t* out, uint8_t kind, const FecOption& fec) {
    out[0] = kind;
    out[1] = kFecOptionLength;
    putUint16(out + 2, fec.index);
    putUint16(out + 4, fec.k);
    putUint16(out + 6, fec.n);
    putUint32(out + 8, fec.groupId);
    const uint32_t word = packFecWord(fec);
    // The packed word goes out lowest byte first, so 0x96019200 is written as 00, 92, 01, 96.
    // readFecContents puts it together in the same order, and the two must change together.
    out[12] = static_cast<uint8_t>(word);
    out[13] = static_cast<uint8_t>(word >> 8);
    out[14] = static_cast<uint8_t>(word >> 16);
    out[15] = static_cast<uint8_t>(word >> 24);
    return kFecOptionLength;
}

// The four values lie one after another at offsets 2, 6, 10 and 14, where walkOptions reads them
// back.
size_t writeReceiveStatsOption(uint8_t* out, const uint32_t values[4]) {
    out[0] = kOptReceiveStats;
    out[1] = kReceiveStatsOptionLength;
    for (int i = 0; i < 4; ++i) putUint32(out + 2 + 4 * i, values[i]);
    return kReceiveStatsOptionLength;
}

size_t writeSentTotalOption(uint8_t* out, uint32_t sentTotal) {
    out[0] = kOptSentTotal;
    out[1] = kSentTotalOptionLength;
    putUint32(out + 2, sentTotal);
    return kSentTotalOptionLength;
}

// Expects a pointer just past the kind and length bytes, so each offset is two less than in
// writeFecOption: the packed word starts at 10 here and at 12 there.
FecOption readFecContents(const uint8_t* contents) {
    FecOption fec;
    fec.index = load16(contents);
    fec.k = load16(contents + 2);
    fec.n = load16(contents + 4);
    fec.groupId = load32(contents + 6);
    const uint32_t word = static_cast<uint32_t>(contents[10]) | (static_cast<uint32_t>(contents[11]) << 8) |
                          (static_cast<uint32_t>(contents[12]) << 16) |
                          (static_cast<uint32_t>(contents[13]) << 24);
    unpackFecWord(word, &fec);
    return fec;
}

// Forces the redundant flag whatever the caller passed in, working on a copy. Magic, sequence and
// acknowledgement keep the structure's defaults. kRepairHeaderLength must equal the length
// returned, as readers find the payload through the header's own length byte.
size_t writeRepairHeader(uint8_t* out, const FecOption& fec, uint16_t window, uint32_t sentTotal) {
    FecOption repair = fec;
    repair.redundant = true;
    SegmentHeader h;
    h.flags = kFlagAck;
    h.headerLength = kRepairHeaderLength;
    h.window = window;
    writeHeader(out, h);
    size_t at = kHeaderSize;
    at += writeFecOption(out + at, kOptFec, repair);
    at += writeSentTotalOption(out + at, sentTotal);
    return at;
}

// Marks the option with its own kind and clears the redundant flag. walkOptions records this kind
// as it does the ordinary one, but readFecHeader steps over it and reports no FEC option.
size_t writeRebuiltHeader(uint8_t* out, uint32_t seq, uint32_t ack, const FecOption& fec) {
    FecOption rebuilt = fec;
    rebuilt.redundant = false;
    SegmentHeader h;
    h.flags = kFlagAck;
    h.headerLength = kRebuiltHeaderLength;
    h.seq = seq;
    h.ack = ack;
    h.window = 0;
    writeHeader(out, h);
    return kHeaderSize + writeFecOption(out + kHeaderSize, kOptRebuilt, rebuilt);
}

int checkSegment(const uint8_t* data, size_t length, uint16_t magic) {
    // Must come first, as the checks below read the header's bytes. Lengths are tested before the
    // magic, so a datagram wrong in both ways is reported as short.
    if (data == nullptr || length < kHeaderSize) return kSegmentShort;
    const size_t headerLength = data[3];
    // A header as long as the whole datagram passes: it is a segment without payload.
    if (headerLength < kHeaderSize || headerLength > length) return kSegmentShort;
    if (load16(data) != magic) return kSegmentBadMagic;
    return kSegmentOk;
}

// Relies on headerLength lying within the segment, which checkSegment establishes. An option of a
// known kind but the wrong length is stepped over without marking the segment malformed.
void walkOptions(const uint8_t* segment, size_t headerLength, ReceivedOptions* out) {
    *out = ReceivedOptions();
    size_t at = kHeaderSize;
    while (at < headerLength) {
        const uint8_t kind = segment[at];
        if (kind == kOptEnd) return;
        if (kind == kOptNop) {
            ++at;
            continue;
        }
        const size_t left = headerLength - at;
        // A length below 2 could not cover its own kind and length bytes, and zero would never
        // advance. With 3 bytes left, a length of 4 runs past the header. Options read before the
        // bad one stay in the result.
        if (left < 2 || segment[at + 1] < 2 || segment[at + 1] > left) {
            out->malformed = true;
            return;
        }
        const uint8_t length = segment[at + 1];
        const uint8_t* p = segment + at;
        switch (kind) {
            case kOptMss:
                if (length == kMssOptionLength) {
                    out->hasMss = true;
                    out->mss = load16(p + 2);
                }
                break;
            case kOptWindowScale:
                if (length == kWindowScaleOptionLength) {
                    out->hasWindowScale = true;
                    // Too large a shift is lowered to the limit, and the flag tells the caller
                    // that this happened.
                    out->windowScaleClamped = p[2] > kMaxWindowScale;
                    out->windowScale = out->windowScaleClamped ? kMaxWindowScale : p[2];
                }
                break;
            case kOptSackPermitted:
                if (length == kSackPermittedOptionLength) out->sackPermitted = true;
                break;
            case kOptSack:
                // Accepts a base of 2 bytes plus whole blocks of 8, such as 10, 18 or 26, with no
                // upper limit on the blocks; sackBlockCount applies that later.
                if (length >= kSackOptionBaseLength + kSackBlockLength &&
                    (length - kSackOptionBaseLength) % kSackBlockLength == 0) {
                    // Only the position is kept, so the segment's bytes must outlive the use of
                    // this result. If the option appears twice, the later one wins.
                    out->sackOffset = static_cast<uint16_t>(at);
                    out->sackLength = length;
                }
                break;
            case kOptTimestamps:
                if (length == kTimestampsOptionLength) {
                    out->hasTimestamps = true;
                    out->tsVal = load32(p + 2);
                    out->tsEcr = load32(p + 6);
                }
                break;
            case kOptFec:
            case kOptRebuilt:
                if (length == kFecOptionLength) {
                    out->fecKind = kind;
                    out->fecOffset = static_cast<uint16_t>(at);
                }
                break;
            case kOptReceiveStats:
                if (length == kReceiveStatsOptionLength) {
                    out->hasReceiveStats = true;
                    for (int i = 0; i < 4; ++i) out->receiveStats[i] = load32(p + 2 + 4 * i);
                }
                break;
            case kOptSentTotal:
                if (length == kSentTotalOptionLength) {
                    const uint32_t v = load32(p + 2);
                    // Of several sent totals the largest is kept, unlike the other options, where
                    // the last one read replaces the earlier.
                    if (!out->hasSentTotal || v > out->sentTotal) out->sentTotal = v;
                    out->hasSentTotal = true;
                }
                break;
            default:  // fast-open data, transmission count and unknown kinds
                break;
        }
        at += length;
    }
}

// A length of 18 gives (18 - 2) / 8 = 2 blocks. The cap lets callers use arrays of kMaxSackBlocks
// entries without a check of their own.
size_t sackBlockCount(uint8_t optionLength) {
    if (optionLength < kSackOptionBaseLength + kSackBlockLength) return 0;
    const size_t n = (optionLength - kSackOptionBaseLength) / kSackBlockLength;
    return n > kMaxSackBlocks ? kMaxSackBlocks : n;
}

// Does no bounds check: i must be below the count that sackBlockCount gives for this option.
SackBlock readSackBlock(const uint8_t* option, size_t i) {
    SackBlock b;
    b.start = load32(option + kSackOptionBaseLength + i * kSackBlockLength);
    b.end = load32(option + kSackOptionBaseLength + i * kSackBlockLength + 4);
    return b;
}

// On any result other than kSegmentOk the output may be partly filled and should not be used. A
// header without a FEC option is no error: it returns kSegmentOk with hasFec unset.
int readFecHeader(const uint8_t* data, size_t length, FecHeaderView* out) {
    *out = FecHeaderView();
    if (data == nullptr || length < kHeaderSize) return kFecBadHeaderLength;
    if (load16(data) != kMagic) return kFecBadMagic;
    out->header = readHeader(data);
    const size_t headerLength = out->header.headerLength;
    if (headerLength < kHeaderSize || headerLength > length) return kFecBadHeaderLength;
    size_t at = kHeaderSize;
    while (at < headerLength) {
        const uint8_t kind = data[at];
        // Padding: this walk steps over end-of-options too.
        if (kind == kOptEnd || kind == kOptNop) {
            ++at;
            continue;
        }
        // The kind may be the header's last byte, so the length byte's presence is checked before
        // it is read.
        if (at + 1 >= headerLength) return kFecBadHeaderLength;
        const uint8_t optionLength = data[at + 1];
        if (optionLength == 0 || at + optionLength > headerLength) return kFecBadHeaderLength;
        if (kind == kOptFec && optionLength == kFecOptionLength) {
            const FecOption fec = readFecContents(data + at + 2);
            // Only an option with k below n is taken, that is, a group with at least one symbol
            // beyond its first k. Any other is skipped and the walk goes on.
            if (fec.k < fec.n) {
                out->fec = fec;
                out->hasFec = true;
            }
        }
        at += optionLength;
    }
    out->payloadOffset = headerLength;
    out->payloadLength = length - headerLength;
    return kSegmentOk;
}

}  // namespace bsx
}  // namespace brisel
