#pragma once

#include "brisel-sdk/common/brisel_errors.h"

#include <cstddef>
#include <cstdint>

// Wire layout of one BSX segment: a 14-byte big-endian header, options up to
// the header length, then the payload up to the end of the datagram. One UDP
// datagram holds exactly one segment.
//
// Everything here is pure: writers fill caller-owned buffers (the caller makes
// the room, the sizes below are fixed), readers only look at the bytes they are
// given and check every length against them first.
namespace brisel {
namespace bsx {

constexpr uint16_t kMagic = 0x6C6F;
constexpr size_t kHeaderSize = 14;
constexpr size_t kMaxHeaderLength = 255;

// Header flag bits; the upper four bits are written as 0 and ignored.
enum SegmentFlag : uint8_t {
    kFlagRst = 1,
    kFlagFin = 2,
    kFlagAck = 4,
    kFlagSyn = 8,
    kFlagMask = 0x0F,
};

enum OptionKind : uint8_t {
    kOptEnd = 0,
    kOptNop = 1,
    kOptMss = 2,
    kOptWindowScale = 3,
    kOptSackPermitted = 4,
    kOptSack = 5,
    kOptTimestamps = 8,
    kOptFastOpen = 40,
    kOptTransmissionCount = 41,
    kOptFec = 44,
    kOptReceiveStats = 50,
    kOptSentTotal = 51,
    kOptRebuilt = 55,
};

// Whole-option lengths (kind and length bytes included).
constexpr uint8_t kMssOptionLength = 4;
constexpr uint8_t kWindowScaleOptionLength = 3;
constexpr uint8_t kSackPermittedOptionLength = 2;
constexpr uint8_t kSackOptionBaseLength = 2;
constexpr uint8_t kSackBlockLength = 8;
constexpr size_t kMaxSackBlocks = 4;
constexpr uint8_t kTimestampsOptionLength = 10;
constexpr uint8_t kFastOpenOptionBaseLength = 2;
constexpr size_t kMaxFastOpenData = 22;
constexpr uint8_t kTransmissionCountOptionLength = 3;
constexpr uint8_t kFecOptionLength = 16;
constexpr uint8_t kReceiveStatsOptionLength = 18;
constexpr uint8_t kSentTotalOptionLength = 6;

constexpr uint8_t kMaxWindowScale = 14;
// Window field of every SYN.
constexpr uint16_t kSynWindow = 0xFFFF;

// Header lengths of the fixed-shape segments.
constexpr size_t kRepairHeaderLength = kHeaderSize + kFecOptionLength + kSentTotalOptionLength;  // 36
constexpr size_t kRebuiltHeaderLength = kHeaderSize + kFecOptionLength;                          // 30
// Largest data-segment header: FEC (first transmission) or transmission count
// (retransmission, never both), four SACK blocks, timestamps, sent total.
constexpr size_t kMaxDataHeaderLength = kHeaderSize + kFecOptionLength + kSackOptionBaseLength +
                                        kMaxSackBlocks * kSackBlockLength + kTimestampsOptionLength +
                                        kSentTotalOptionLength;  // 80

struct SegmentHeader {
    uint16_t magic = kMagic;
    uint8_t flags = 0;
    uint8_t headerLength = kHeaderSize;  // bytes of header plus options
    uint32_t seq = 0;                    // first payload byte (the SYN itself for a SYN)
    uint32_t ack = 0;                    // next sequence expected from the peer
    uint16_t window = 0;
};

// Writes/reads the 14 fixed bytes. `in` must hold at least kHeaderSize bytes.
void writeHeader(uint8_t* out, const SegmentHeader& header);
SegmentHeader readHeader(const uint8_t* in);

struct SackBlock {
    uint32_t start = 0;
    uint32_t end = 0;  // sequence after the block
};

// Contents of the forward-error-correction option (kind 44) and of the
// rebuilt-segment mark (kind 55), which carries the same 14 bytes.
struct FecOption {
    uint16_t index = 0;  // 0..k-1 data segments, k and up repair segments
    uint16_t k = 0;      // data segments in the group
    uint16_t n = 0;      // data plus repair segments in the group
    uint32_t groupId = 0;
    bool redundant = false;   // set on repair segments
    uint16_t lastLength = 0;  // payload of the group's last data segment (low 11 bits on the wire)
    uint16_t symbolSize = 0;  // sender's segment size (low 11 bits on the wire)
};

// The packed word is little-endian on the wire: bits 0-8 zero, 9 redundant,
// 10-20 last length, 21-31 symbol size.
uint32_t packFecWord(const FecOption& fec);
void unpackFecWord(uint32_t word, FecOption* fec);

// Option writers: each writes one whole option at `out` and returns its length.
size_t writeMssOption(uint8_t* out, uint16_t mss);
size_t writeWindowScaleOption(uint8_t* out, uint8_t shift);
size_t writeSackPermittedOption(uint8_t* out);
// `count` is clamped to kMaxSackBlocks; returns 0 (nothing written) for 0 blocks.
size_t writeSackOption(uint8_t* out, const SackBlock* blocks, size_t count);
size_t writeTimestampsOption(uint8_t* out, uint32_t value, uint32_t echo);
// `length` is clamped to kMaxFastOpenData; returns 0 for no data.
size_t writeFastOpenOption(uint8_t* out, const uint8_t* data, size_t length);
size_t writeTransmissionCountOption(uint8_t* out, uint8_t earlierTransmissions);
// `kind` is kOptFec or kOptRebuilt.
size_t writeFecOption(uint8_t* out, uint8_t kind, const FecOption& fec);
size_t writeReceiveStatsOption(uint8_t* out, const uint32_t values[4]);
size_t writeSentTotalOption(uint8_t* out, uint32_t sentTotal);

// Reads the 14 content bytes of a kind-44 or kind-55 option (after its kind and
// length bytes).
FecOption readFecContents(const uint8_t* contents);

// Header of a FEC repair segment (36 bytes): flags ACK, sequence and
// acknowledgement 0, the window as given, the FEC option with the redundant bit
// set, then the sent total. The symbol follows as payload.
size_t writeRepairHeader(uint8_t* out, const FecOption& fec, uint16_t window, uint32_t sentTotal);

// Header of a segment rebuilt by the FEC layer (30 bytes): flags ACK, window 0,
// a kind-55 option with the redundant bit clear. The rebuilt payload follows.
size_t writeRebuiltHeader(uint8_t* out, uint32_t seq, uint32_t ack, const FecOption& fec);

// Result codes of the two readers.
constexpr int kSegmentOk = 0;
constexpr int kSegmentShort = -1;     // no buffer, under 14 bytes, or a header length outside 14..datagram
constexpr int kSegmentBadMagic = -2;  // magic differs from the expected one

// The engine's datagram check: 0, kSegmentShort or kSegmentBadMagic. A header
// length below 14 is rejected like one past the end of the datagram.
int checkSegment(const uint8_t* data, size_t length, uint16_t magic);

// What the engine's option walk found in one segment. The walk records; the
// engine decides what applies in its state (MSS, window scale and SACK
// permission only on a SYN outside ESTABLISHED, and so on).
struct ReceivedOptions {
    bool hasMss = false;
    uint16_t mss = 0;
    bool hasWindowScale = false;
    uint8_t windowScale = 0;  // already clamped to kMaxWindowScale
    bool windowScaleClamped = false;
    bool sackPermitted = false;
    // Offset in the segment and whole length of the last well-formed SACK
    // option (length 2 + 8n, n >= 1); 0 when there is none.
    uint16_t sackOffset = 0;
    uint8_t sackLength = 0;
    bool hasTimestamps = false;
    uint32_t tsVal = 0;
    uint32_t tsEcr = 0;
    // Kind (kOptFec or kOptRebuilt) and offset of the last such option; kind 0
    // when there is none.
    uint8_t fecKind = 0;
    uint16_t fecOffset = 0;
    bool hasReceiveStats = false;
    uint32_t receiveStats[4] = {0, 0, 0, 0};
    bool hasSentTotal = false;
    uint32_t sentTotal = 0;  // the largest (unsigned) of those seen
    bool malformed = false;  // the walk ended early at a bad length byte
};

// Walks the options of a segment whose header length has passed
// checkSegment (14 <= headerLength <= datagram). Kind 0 ends the walk, kind 1 is
// skipped, any other kind needs a length byte of at least 2 that fits in the
// bytes left or the walk ends there. Options of a length other than their
// kind's are skipped by their length.
void walkOptions(const uint8_t* segment, size_t headerLength, ReceivedOptions* out);

// Number of usable blocks in a SACK option of the given whole length (at most
// kMaxSackBlocks), and the i-th block.
size_t sackBlockCount(uint8_t optionLength);
SackBlock readSackBlock(const uint8_t* option, size_t i);

// The FEC layer's own reading of a datagram, done before the engine sees it.
struct FecHeaderView {
    SegmentHeader header;
    bool hasFec = false;  // a kind-44 option of length 16 with k < n
    FecOption fec;
    size_t payloadOffset = 0;
    size_t payloadLength = 0;
};

// Returns kSegmentOk, kFecBadMagic, or kFecBadHeaderLength for a datagram under
// 14 bytes, a header length outside 14..datagram, an option running past the
// header length or an option length byte of 0 (which would not advance).
int readFecHeader(const uint8_t* data, size_t length, FecHeaderView* out);

}  // namespace bsx
}  // namespace brisel
