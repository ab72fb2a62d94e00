/*
 * Moves application bytes from a queue of segments onto the wire and takes them off again once
 * they are acknowledged. queueSend appends segments, flushNew sends from sendHead onward, and
 * acknowledge frees from the front, so sndQueue holds the sent segments first and the never-sent
 * ones from sendHead on. Received SACK blocks pass through processSack, which tags segments and
 * marks losses by transmission serial, and recoveryStep then decides whether the lost ones are
 * resent. The packet counters in the pcb mirror the marks on the segments, so a mark and its
 * counter must change together.
 */
#include "brisel-sdk/connection/bsx/bsx_output.h"

#include <algorithm>
#include <cstring>

#include "brisel-sdk/connection/bsx/bsx_queue.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"

namespace brisel {
namespace bsx {

namespace {

// Header room kept in front of every queued payload: the largest data header.
constexpr uint32_t kHeadroom = kMaxDataHeaderLength;
// Early retransmission resends a segment last sent longer ago than this (ms).
constexpr uint32_t kEarlyRetransmitAge = 30;
// Loss marking needs this many later transmissions to have arrived.
constexpr uint32_t kReorderSerials = 3;

// The hints are plain pointers into sndQueue, so acknowledge calls this before freeing a segment.
// sendHead needs no such care because acknowledge stops when it reaches it.
void clearHintsTo(bsx_pcb* pcb, const bsx_seg* seg) {
    if (pcb->sackHint == seg) pcb->sackHint = nullptr;
    if (pcb->lossHint == seg) pcb->lossHint = nullptr;
    if (pcb->retransmitHint == seg) pcb->retransmitHint = nullptr;
}

// Whether a transmission restarts the retransmission timeout. Early
// retransmissions do not: they repeat every 30 ms while anything is
// unacknowledged, so counting them would keep a dead path from ever timing
// out and reaching the abort.
enum class Timer { kRestart, kKeep };

// Builds the header in the segment's headroom and hands header and payload to
// the output as one datagram. The output's result is not looked at: a
// transmission always counts as done.
void transmit(bsx_pcb* pcb, bsx_seg* seg, Timer timer = Timer::kRestart) {
    const uint32_t now = nowMs(pcb);
    // The length must be known before anything is written, because the header is placed to end
    // exactly where the payload begins. Each option counted here must therefore be written below
    // under the same condition.
    size_t headerLength = kHeaderSize + ackOptionsLength(pcb) + kSentTotalOptionLength;
    if (seg->transmissions > 0) headerLength += kTransmissionCountOptionLength;

    uint8_t* out = seg->buffer() + kHeadroom - headerLength;
    size_t at = writeAckHeader(pcb, out, headerLength, seg->start, now);
    if (seg->transmissions > 0)
        at += writeTransmissionCountOption(out + at,
                                           static_cast<uint8_t>(std::min<uint32_t>(seg->transmissions, 255)));
    // The sent total counts this transmission too.
    at += writeSentTotalOption(out + at, pcb->dataTransmissions + 1);

    if (pcb->output) pcb->output(pcb->owner, out, static_cast<int>(headerLength + seg->payloadLength));
    // A resend replaces the segment's older serial, so loss marking judges a segment by its latest
    // copy.
    seg->serial = ++pcb->txSerial;
    ++seg->transmissions;
    seg->lastSendTime = now;
    pcb->lastSendTime = now;
    if (timer == Timer::kRestart) pcb->timerSendTime = now;
    ++pcb->dataTransmissions;
}

// First transmission of the send head.
void sendNew(bsx_pcb* pcb, bsx_seg* seg) {
    // Nothing in flight: whatever parked the retransmission timer is over, and
    // this segment must be covered by it again.
    if (pcb->packetsOut == 0 && pcb->rto == kRtoParked) {
        pcb->rto = kBaseRto;
        pcb->backoff = 0;
    }
    // transmit runs before sendHead moves on, and it sets lastSendTime, which is copied to
    // firstSendTime below.
    transmit(pcb, seg);
    pcb->sendHead = listNext(&pcb->sndQueue, seg);
    ++pcb->packetsOut;
    pcb->sndNxt = seg->end;
    seg->firstSendTime = seg->lastSendTime;
}

// Smoothed round-trip estimate in integers: srtt holds 8 times the average and meanDeviation 4
// times the deviation. A first sample of 100 gives srtt 800 and meanDeviation 200. A second of 180
// gives e = 80, so srtt becomes 880 (110 ms), and 80 - 50 raises meanDeviation to 230.
void rttEstimate(bsx_pcb* pcb, uint32_t m) {
    if (pcb->srtt == 0) {
        pcb->srtt = m * 8;
        pcb->meanDeviation = m * 2;
        pcb->maxDeviation = std::max<uint32_t>(m * 2, 200);
        pcb->rttVariance = pcb->maxDeviation;
        pcb->rttSeq = pcb->sndNxt;
        return;
    }
    int32_t e = static_cast<int32_t>(m) - static_cast<int32_t>(pcb->srtt / 8);
    pcb->srtt = static_cast<uint32_t>(static_cast<int32_t>(pcb->srtt) + e);
    if (e < 0) {
        e = -e - static_cast<int32_t>(pcb->meanDeviation / 4);
        // A sample far below the average widens the deviation by only an eighth, so a path getting
        // faster does not look unstable. With srtt 800 and meanDeviation 200, a sample of 20 gives
        // 80 - 50 = 30, which adds just 3.
        if (e > 0) e /= 8;
    } else {
        e -= static_cast<int32_t>(pcb->meanDeviation / 4);
    }
    pcb->meanDeviation = static_cast<uint32_t>(static_cast<int32_t>(pcb->meanDeviation) + e);
    if (pcb->meanDeviation > pcb->maxDeviation) {
        pcb->maxDeviation = pcb->meanDeviation;
        if (pcb->maxDeviation > pcb->rttVariance) pcb->rttVariance = pcb->maxDeviation;
    }
    // Runs about once per window of data, when the acknowledgement passes the sndNxt noted last
    // time. rttVariance rises at once but falls by a quarter of the gap per round: 400 against a
    // maximum of 200 becomes 350.
    if (seqAfter(pcb->sndUna, pcb->rttSeq)) {
        if (pcb->maxDeviation < pcb->rttVariance)
            pcb->rttVariance -= (pcb->rttVariance - pcb->maxDeviation) / 4;
        pcb->rttSeq = pcb->sndNxt;
        pcb->maxDeviation = 200;
    }
}

// Samples from SACK tagging stop here, while those from acknowledge also go on to rttEstimate. The
// values kept here set the threshold in updateHighestAckedSerial.
void takeRttSample(bsx_pcb* pcb, uint32_t m) {
    pcb->lastRtt = m;
    pcb->minRtt = std::min(pcb->minRtt, m);
    pcb->maxRtt = std::max(pcb->maxRtt, m);
}

// Raises the serial that markLosses compares against. When a resent segment is reported soon after
// its last copy left, an earlier copy may be the one that arrived, so the newer serial is not
// credited. With minRtt 20 and lastRtt 80 the threshold is max(20, 50) = 50 ms.
void updateHighestAckedSerial(bsx_pcb* pcb, const bsx_seg* seg, uint32_t now) {
    const uint32_t threshold =
        std::max(std::max<uint32_t>(pcb->minRtt, 3), std::min<uint32_t>(pcb->lastRtt, 50));
    if (seg->transmissions == 1 || now - seg->lastSendTime > threshold) {
        if (seg->serial > pcb->highestAckedSerial) pcb->highestAckedSerial = seg->serial;
    }
}

// sackHint points at the segment after the highest tagged one, so its start is where the tagged
// range ends. A null hint with tagged segments means the range reached sendHead.
uint32_t highestSackedSeq(const bsx_pcb* pcb) {
    if (pcb->sackedOut == 0) return pcb->sndUna;
    if (pcb->sackHint) return pcb->sackHint->start;
    return pcb->sndNxt;
}

void tagSacked(bsx_pcb* pcb, bsx_seg* seg, uint32_t now) {
    if (!seqAfter(seg->end, pcb->sndUna)) return;
    if (!(seg->marks & BSX_MARK_SACKED)) {
        // Only a segment sent once and carrying no marks gives a sample, since a report for a
        // resent one cannot be tied to a particular copy.
        if (seg->transmissions == 1 && seg->marks == 0) {
            int32_t m = static_cast<int32_t>(now - seg->lastSendTime);
            // A zero or negative difference repeats the last sample, which keeps a zero out of
            // minRtt.
            takeRttSample(pcb, m > 0 ? static_cast<uint32_t>(m) : pcb->lastRtt);
        }
        if (seg->marks & BSX_MARK_LOST) --pcb->lostOut;
        if (seg->marks & BSX_MARK_RETRANSMITTED) --pcb->retransOut;
        ++pcb->sackedOut;
        pcb->sackedBytes += static_cast<int32_t>(seg->payloadLength);
        // A plain assignment drops the lost and retransmitted marks, which is why their counters
        // are taken back first. From here on the segment counts only as sacked.
        seg->marks = BSX_MARK_SACKED;
        if (!seqBefore(seg->start, highestSackedSeq(pcb))) {
            bsx_seg* next = listNext(&pcb->sndQueue, seg);
            pcb->sackHint = next == pcb->sendHead ? nullptr : next;
        }
    }
    updateHighestAckedSerial(pcb, seg, now);
}

// Does nothing for a segment already sacked or lost, so lostOut counts each segment once and
// callers need not test first.
void markLost(bsx_pcb* pcb, bsx_seg* seg) {
    if (seg->marks & (BSX_MARK_SACKED | BSX_MARK_LOST)) return;
    seg->marks |= BSX_MARK_LOST;
    ++pcb->lostOut;
}

// Loss by transmission order: a segment is lost once at least three
// transmissions sent after it are known to have arrived.
void markLosses(bsx_pcb* pcb) {
    bsx_link* q = &pcb->sndQueue;
    for (bsx_seg* seg = pcb->lossHint ? pcb->lossHint : listFirst(q); seg && seg != pcb->sendHead;
         seg = listNext(q, seg)) {
        // Serial 5 is lost once the highest acknowledged serial is 8, because 5 + 3 > 8 no longer
        // holds. The sum is taken in 64 bits so that it cannot wrap for serials near the top of
        // the range.
        if (seg->serial == 0 ||
            static_cast<uint64_t>(seg->serial) + kReorderSerials > pcb->highestAckedSerial)
            break;
        markLost(pcb, seg);
        pcb->lossHint = seg;
    }
    // A retransmission older than a copy known to have arrived is lost too.
    for (bsx_seg* seg = pcb->retransmitHint; seg; seg = listPrev(q, seg)) {
        // Goes backwards from the furthest retransmitted segment. Clearing the retransmitted mark
        // while the lost mark stays makes the segment eligible for retransmitLost again.
        if (seg->serial == 0 || seg->serial >= pcb->highestAckedSerial) continue;
        if (seg->marks & BSX_MARK_RETRANSMITTED) {
            seg->marks &= ~BSX_MARK_RETRANSMITTED;
            --pcb->retransOut;
        }
        markLost(pcb, seg);
    }
}

}  // namespace

// Example: 10 out, 1 retransmitted, 3 lost and 4 sacked leave 10 + 1 - 3 - 4 = 4 in flight.
int32_t packetsInFlight(const bsx_pcb* pcb) {
    return pcb->packetsOut + pcb->retransOut - pcb->lostOut - pcb->sackedOut;
}

uint16_t advertiseWindow(bsx_pcb* pcb) {
    // The space is never negative while the right edge is respected; clamp
    // anyway rather than announce a wrapped value.
    const int32_t space = static_cast<int32_t>(pcb->rcvSpace);
    uint32_t field = space > 0 ? static_cast<uint32_t>(space) >> pcb->rcvWindowScale : 0;
    if (field > 0xFFFF) field = 0xFFFF;
    // Remembers the window as the peer will compute it, without the bits lost in the shift: a
    // space of 300001 at scale 3 is sent as 37500 and remembered as 300000.
    pcb->lastAdvertisedWindow = field << pcb->rcvWindowScale;
    return static_cast<uint16_t>(field);
}

namespace {

// Both the length calculation and the header writer ask this function, so the announced header
// length and the written options agree.
size_t sackBlocksToSend(const bsx_pcb* pcb) { return listEmpty(&pcb->oooQueue) ? 0 : pcb->sackBlockCount; }

}  // namespace

size_t ackOptionsLength(const bsx_pcb* pcb) {
    const size_t sackCount = sackBlocksToSend(pcb);
    size_t length = 0;
    if (sackCount > 0) length += kSackOptionBaseLength + sackCount * kSackBlockLength;
    if (pcb->tsAgreed) length += kTimestampsOptionLength;
    return length;
}

size_t writeAckHeader(bsx_pcb* pcb, uint8_t* out, size_t headerLength, uint32_t seq, uint32_t now) {
    SegmentHeader h;
    h.magic = pcb->magic;
    h.flags = kFlagAck;
    h.headerLength = static_cast<uint8_t>(headerLength);
    h.seq = seq;
    h.ack = pcb->rcvNxt;
    // Writing a header also updates lastAdvertisedWindow, so a header written here should really
    // be sent.
    h.window = advertiseWindow(pcb);
    writeHeader(out, h);
    size_t at = kHeaderSize;
    const size_t sackCount = sackBlocksToSend(pcb);
    if (sackCount > 0) {
        // sackBlockCount must not exceed kMaxSackBlocks, the size of this array.
        SackBlock blocks[kMaxSackBlocks];
        for (size_t i = 0; i < sackCount; ++i) blocks[i] = {pcb->sackBlocks[i].start, pcb->sackBlocks[i].end};
        at += writeSackOption(out + at, blocks, sackCount);
    }
    if (pcb->tsAgreed) at += writeTimestampsOption(out + at, now, pcb->tsRecent);
    return at;
}

int queueSend(bsx_pcb* pcb, const uint8_t* data, int length) {
    // A segment size of zero would give empty chunks and a loop that never ends, so it is raised
    // to 1.
    const int mss = pcb->mss > 0 ? pcb->mss : 1;
    int queued = 0;
    while (queued < length) {
        const int chunk = std::min(mss, length - queued);
        // Each segment is charged its payload plus a fixed overhead. With a segment size of 1404,
        // 3000 bytes become chunks of 1404, 1404 and 192, costing 1590, 1590 and 378. When memory
        // runs out midway, the bytes queued so far stay queued and are returned as the count.
        if (pcb->sendMemory < chunk + kSendSegmentOverhead) break;
        auto* seg = static_cast<bsx_seg*>(memAlloc(pcb, sizeof(bsx_seg) + kHeadroom + chunk));
        if (seg == nullptr) break;
        // Only the structure is cleared, not the header room or payload. Zero marks, serial and
        // transmissions are what identify a segment as never sent.
        std::memset(seg, 0, sizeof(bsx_seg));
        pcb->sendMemory -= chunk + kSendSegmentOverhead;
        seg->cost = chunk + kSendSegmentOverhead;
        seg->payloadOffset = kHeadroom;
        seg->payloadLength = static_cast<uint32_t>(chunk);
        std::memcpy(seg->buffer() + kHeadroom, data + queued, static_cast<size_t>(chunk));
        seg->start = pcb->writeSeq;
        seg->end = seg->start + static_cast<uint32_t>(chunk);
        pcb->writeSeq = seg->end;
        listAppend(&pcb->sndQueue, seg);
        // A null sendHead means everything queued before has been sent, so this segment is the
        // next to go.
        if (pcb->sendHead == nullptr) pcb->sendHead = seg;
        pcb->sndQueueBytes += chunk;
        queued += chunk;
    }
    return queued;
}

// A segment that ends exactly on the window's edge still fits: with sndUna 1000 and a window of
// 3000, an end of 4000 passes and 4001 is blocked.
bool windowBlocks(const bsx_pcb* pcb, const bsx_seg* seg) {
    return seqAfter(seg->end, pcb->sndUna + pcb->sndWnd);
}

void flushNew(bsx_pcb* pcb) {
    while (bsx_seg* seg = pcb->sendHead) {
        // The congestion window counts segments, not bytes. Each sendNew raises packetsOut and
        // advances sendHead, so the loop ends.
        if (packetsInFlight(pcb) >= static_cast<int32_t>(pcb->congestionWindow)) break;
        if (windowBlocks(pcb, seg)) break;
        sendNew(pcb, seg);
    }
}

bool sendWindowProbe(bsx_pcb* pcb) {
    bsx_seg* seg = pcb->sendHead;
    // Requiring nothing in flight limits this to one probe at a time. The probe is ordinary queued
    // data, so it is counted, timed and acknowledged like any other segment.
    if (seg == nullptr || pcb->packetsOut != 0 || !windowBlocks(pcb, seg)) return false;
    sendNew(pcb, seg);
    return true;
}

// Leaves memory charges, packet counters, sendHead and hints untouched, so a caller that goes on
// using the pcb must reset them.
void freeList(bsx_pcb* pcb, bsx_link* head) {
    while (bsx_seg* seg = listFirst(head)) {
        listUnlink(seg);
        memFree(pcb, seg);
    }
}

void acknowledge(bsx_pcb* pcb, uint16_t window, uint32_t ack, bool sampleRtt) {
    const uint32_t now = nowMs(pcb);
    pcb->sndWnd = static_cast<uint32_t>(window) << pcb->sndWindowScale;
    // The value is stored without being compared to the old one, so the caller must pass an
    // acknowledgement that is in range.
    pcb->sndUna = ack;
    bool removed = false;
    uint32_t sample = 0;
    while (bsx_seg* seg = listFirst(&pcb->sndQueue)) {
        // Only segments covered in full are freed; one acknowledged in part stays whole in the
        // queue.
        if (seg == pcb->sendHead || seqAfter(seg->end, pcb->sndUna)) break;
        if (sampleRtt) {
            // The first segment sent once sets the sample, which makes it the longest wait in the
            // batch. A retransmitted segment discards what was gathered before it, and a later one
            // sent once may set it anew. A result of 0 counts as no sample.
            if (seg->marks & (BSX_MARK_RETRANSMITTED | BSX_MARK_EVER_RETRANSMITTED))
                sample = 0;
            else if (seg->transmissions == 1 && sample == 0)
                sample = now - seg->lastSendTime;
        }
        if (seg->marks & BSX_MARK_LOST) --pcb->lostOut;
        if (seg->marks & BSX_MARK_RETRANSMITTED) --pcb->retransOut;
        if (seg->marks & BSX_MARK_SACKED) {
            --pcb->sackedOut;
            pcb->sackedBytes -= static_cast<int32_t>(seg->payloadLength);
        }
        --pcb->packetsOut;
        clearHintsTo(pcb, seg);
        listUnlink(seg);
        pcb->sndQueueBytes -= static_cast<int32_t>(seg->payloadLength);
        pcb->sendMemory += seg->cost;
        memFree(pcb, seg);
        removed = true;
    }
    if (removed && sample > 0) {
        takeRttSample(pcb, sample);
        rttEstimate(pcb, sample);
    }
}

int processSack(bsx_pcb* pcb, bsx_seg* received) {
    bsx_link* q = &pcb->sndQueue;
    if (pcb->packetsOut <= 0 || listEmpty(q) || received->sackLength == 0) return 0;
    const uint32_t now = nowMs(pcb);
    // tagSacked raises sackedOut before it asks for the highest sacked sequence, so even the first
    // tag reads this hint. Starting at the queue's front lets whichever segment is tagged first
    // move it.
    if (pcb->sackedOut == 0) pcb->sackHint = listFirst(q);

    const uint8_t* option = received->buffer() + received->sackOffset;
    const size_t n = sackBlockCount(received->sackLength);
    bsx_sack_block kept[kMaxSackBlocks];
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        const SackBlock b = readSackBlock(option, i);
        // Drops blocks already covered by the cumulative acknowledgement, blocks that end before
        // they start, and blocks that reach past what was sent.
        if (!seqAfter(b.end, pcb->sndUna) || seqBefore(b.end, b.start) || seqAfter(b.end, pcb->sndNxt))
            continue;
        kept[count++] = {b.start, b.end};
    }
    if (count == 0) return 0;
    // At most four blocks: insertion sort by start.
    for (size_t i = 1; i < count; ++i) {
        const bsx_sack_block b = kept[i];
        size_t j = i;
        for (; j > 0 && seqBefore(b.start, kept[j - 1].start); --j) kept[j] = kept[j - 1];
        kept[j] = b;
    }

    for (size_t i = 0; i < count; ++i) {
        for (bsx_seg* seg = listFirst(q); seg && seg != pcb->sendHead; seg = listNext(q, seg)) {
            // Only segments lying wholly inside a block are tagged; one that overlaps its edge is
            // left to be reported later.
            if (!seqBefore(seg->start, kept[i].end)) break;  // the queue is in sequence order
            if (!seqBefore(seg->start, kept[i].start) && !seqAfter(seg->end, kept[i].end))
                tagSacked(pcb, seg, now);
        }
    }
    std::memset(pcb->recvSackCache, 0, sizeof(pcb->recvSackCache));
    // The blocks fill the end of the cache in ascending order: with two blocks and four slots,
    // slots 2 and 3 are used and the first two stay zero.
    for (size_t i = 0; i < count; ++i) pcb->recvSackCache[kMaxSackBlocks - count + i] = kept[i];
    markLosses(pcb);
    return 1;
}

// Sacked marks and sackedOut are kept, as that data did arrive. The ever-retransmitted mark stays
// too, so acknowledge still refuses RTT samples from those segments.
void returnToOpen(bsx_pcb* pcb) {
    // The counters restart from zero, so the marks they count go too; loss
    // marking finds still-missing segments again from the next SACK.
    for (bsx_seg* seg = listFirst(&pcb->sndQueue); seg && seg != pcb->sendHead;
         seg = listNext(&pcb->sndQueue, seg))
        seg->marks &= ~(BSX_MARK_LOST | BSX_MARK_RETRANSMITTED);
    pcb->retransOut = 0;
    pcb->lostOut = 0;
    pcb->sackHint = pcb->lossHint = pcb->retransmitHint = nullptr;
    pcb->rto = kBaseRto;
    pcb->backoff = 0;
    pcb->recoveryState = BSX_CA_OPEN;
}

void recoveryStep(bsx_pcb* pcb) {
    switch (pcb->recoveryState) {
        case BSX_CA_OPEN:
            pcb->rto = kBaseRto;
            // The step out of Open only changes state; lost segments are resent from the next step
            // on.
            pcb->backoff = 0;
            pcb->recoveryPoint = 0;
            pcb->recoveryState = BSX_CA_RECOVERY;
            break;
        case BSX_CA_LOSS:
            // Loss ends once everything sent before enterLoss has been acknowledged.
            if (!seqBefore(pcb->sndUna, pcb->recoveryPoint))
                returnToOpen(pcb);
            else
                retransmitLost(pcb);
            break;
        default:
            retransmitLost(pcb);
            break;
    }
}

// Treats every sent segment that is not sacked as lost. With 10 out and 3 sacked, lostOut becomes
// 7 and the number in flight 10 - 7 - 3 = 0, which reopens the congestion window. Clearing
// lossHint lets retransmitLost walk all the way to sendHead.
void enterLoss(bsx_pcb* pcb) {
    pcb->retransOut = 0;
    pcb->lostOut = 0;
    pcb->lossHint = pcb->retransmitHint = nullptr;
    for (bsx_seg* seg = listFirst(&pcb->sndQueue); seg && seg != pcb->sendHead;
         seg = listNext(&pcb->sndQueue, seg)) {
        seg->marks &= ~(BSX_MARK_RETRANSMITTED | BSX_MARK_LOST);
        markLost(pcb, seg);
    }
    pcb->recoveryPoint = pcb->sndNxt;
    pcb->recoveryState = BSX_CA_LOSS;
}

void retransmit(bsx_pcb* pcb, bsx_seg* seg) {
    transmit(pcb, seg);
    seg->marks |= BSX_MARK_RETRANSMITTED | BSX_MARK_EVER_RETRANSMITTED;
    const uint32_t mss = pcb->mss;
    // In this mode a second copy goes out at once for segments starting within three segment sizes
    // of sndUna (4212 bytes at 1404), for short ones and for the last one sent. The pair counts
    // once in retransOut, since it stands for one segment, but twice in retransmissionsTotal.
    const bool duplicate =
        (pcb->modeFlags & BSX_MODE_DUPLICATE_RETRANSMIT) &&
        (seg->start - pcb->sndUna < 3 * mss || seg->payloadLength < mss || seg->end == pcb->sndNxt);
    if (duplicate) transmit(pcb, seg);
    ++pcb->retransOut;
    ++pcb->retransmissions;
    pcb->retransmissionsTotal += duplicate ? 2 : 1;
}

void retransmitLost(bsx_pcb* pcb) {
    bsx_link* q = &pcb->sndQueue;
    if (pcb->packetsOut <= 0 || listEmpty(q)) return;
    for (bsx_seg* seg = listFirst(q); seg && seg != pcb->sendHead; seg = listNext(q, seg)) {
        // Equal counts mean each lost segment already has a retransmission out, so the rest of the
        // walk would find nothing.
        if (pcb->retransOut >= pcb->lostOut) break;
        // Loss marking has looked no further than its hint; the hint itself is
        // retransmitted when lost.
        const bool atHint = seg == pcb->lossHint;
        if ((seg->marks & BSX_MARK_LOST) && !(seg->marks & (BSX_MARK_SACKED | BSX_MARK_RETRANSMITTED))) {
            retransmit(pcb, seg);
            // Keeps the hint on the furthest retransmitted segment, the point from which
            // markLosses searches backwards.
            if (pcb->retransmitHint == nullptr || seqAfter(seg->start, pcb->retransmitHint->start))
                pcb->retransmitHint = seg;
        }
        if (atHint) break;
    }
}

void earlyRetransmit(bsx_pcb* pcb) {
    if (!(pcb->modeFlags & BSX_MODE_EARLY_RETRANSMIT) || pcb->recoveryState != BSX_CA_RECOVERY) return;
    const uint32_t now = nowMs(pcb);
    bsx_link* q = &pcb->sndQueue;
    uint32_t sent = 0;
    for (bsx_seg* seg = listFirst(q); seg && seg != pcb->sendHead; seg = listNext(q, seg)) {
        if (sent > pcb->earlyRetransmitCap) break;
        if (!seqAfter(seg->end, pcb->sndUna) || (seg->marks & BSX_MARK_SACKED)) continue;
        if (now - seg->lastSendTime <= kEarlyRetransmitAge) continue;
        // No mark or retransOut changes here, so these copies leave the in-flight count alone.
        // They still get a new serial and send time, which spaces repeats of the same segment.
        transmit(pcb, seg, Timer::kKeep);
        ++pcb->earlyRetransmissions;
        ++pcb->retransmissionsTotal;
        ++sent;
    }
}

}  // namespace bsx
}  // namespace brisel
