#include "brisel-sdk/connection/bsx/bsx_input.h"

#include <cstring>

#include "brisel-sdk/connection/bsx/bsx_output.h"
#include "brisel-sdk/connection/bsx/bsx_queue.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"

namespace brisel {
namespace bsx {

namespace {

// Tick interval once a segment has been accepted in ESTABLISHED (ms).
constexpr uint32_t kEstablishedInterval = 2;

bool touches(const bsx_sack_block& a, const bsx_sack_block& b) {
    return !seqBefore(a.end, b.start) && !seqAfter(a.start, b.end);
}

// Keeps the blocks to announce: the range just held first, merged with every
// block it touches or overlaps; at most four, the oldest dropped.
void updateSackBlocks(bsx_pcb* pcb, uint32_t s, uint32_t e, uint32_t oldNxt) {
    if (pcb->rcvNxt != oldNxt && pcb->sackBlockCount > 0) {
        uint8_t kept = 0;
        for (uint8_t i = 0; i < pcb->sackBlockCount; ++i)
            if (!seqBefore(pcb->sackBlocks[i].start, pcb->rcvNxt))
                pcb->sackBlocks[kept++] = pcb->sackBlocks[i];
        pcb->sackBlockCount = kept;
    }
    if (seqBefore(s, pcb->rcvNxt) || listEmpty(&pcb->oooQueue)) return;
    bsx_sack_block m = {s, e};
    for (uint8_t i = 0; i < pcb->sackBlockCount; ++i) {
        const bsx_sack_block& b = pcb->sackBlocks[i];
        if (!seqAfter(b.start, s) && !seqBefore(b.end, e)) return;  // already announced
    }
    bsx_sack_block rest[kMaxSackBlocks];
    uint8_t restCount = pcb->sackBlockCount;
    std::memcpy(rest, pcb->sackBlocks, sizeof(rest));
    for (bool merged = true; merged;) {
        merged = false;
        for (uint8_t i = 0; i < restCount; ++i) {
            if (!touches(m, rest[i])) continue;
            if (seqBefore(rest[i].start, m.start)) m.start = rest[i].start;
            if (seqAfter(rest[i].end, m.end)) m.end = rest[i].end;
            for (uint8_t j = i + 1; j < restCount; ++j) rest[j - 1] = rest[j];
            --restCount;
            merged = true;
            break;
        }
    }
    pcb->sackBlocks[0] = m;
    uint8_t count = 1;
    for (uint8_t i = 0; i < restCount && count < kMaxSackBlocks; ++i) pcb->sackBlocks[count++] = rest[i];
    pcb->sackBlockCount = count;
}

void trimFront(bsx_seg* seg, uint32_t newStart) {
    const uint32_t d = newStart - seg->start;
    seg->payloadOffset += d;
    seg->payloadLength -= d;
    seg->start = newStart;
}

void trimBack(bsx_seg* seg, uint32_t newEnd) {
    seg->payloadLength = newEnd - seg->start;
    seg->end = newEnd;
}

void removeHeld(bsx_pcb* pcb, bsx_seg* seg) {
    listUnlink(seg);
    pcb->oooBytes -= static_cast<int32_t>(seg->payloadLength);
    pcb->rcvSpace += seg->payloadLength;
    dropReceived(pcb, seg);
}

// Puts a received payload into order. Overlaps with what is already held or
// delivered are cut off the new segment (a held segment it covers whole is
// replaced), so every byte is delivered once and contiguous data always moves
// on. Bytes beyond the window announced to the peer are not taken. Returns the
// payload held, or -7 for old, duplicate or out-of-window data; `held` tells
// whether the segment now sits in a queue.
int queueData(bsx_pcb* pcb, bsx_seg* seg, bool* held) {
    *held = false;
    const uint32_t oldNxt = pcb->rcvNxt;
    uint32_t s = seg->start;
    uint32_t e = seg->end;
    int result = BSX_ERR_REJECTED;
    bsx_link* q = &pcb->oooQueue;

    // Right edge of what the peer may send: next expected plus the space left
    // and what is already held beyond next expected.
    const uint32_t rightEdge = pcb->rcvNxt + pcb->rcvSpace + static_cast<uint32_t>(pcb->oooBytes);
    if (seqAfter(e, pcb->rcvNxt) && seqBefore(s, rightEdge)) {
        if (seqBefore(s, pcb->rcvNxt)) s = pcb->rcvNxt;
        if (seqAfter(e, rightEdge)) e = rightEdge;
        // Last held segment starting at or before s (offsets from next expected
        // keep the order right across the sequence wrap).
        bsx_seg* prev = nullptr;
        for (bsx_seg* h = listLast(q); h; h = listPrev(q, h)) {
            if (h->start - pcb->rcvNxt <= s - pcb->rcvNxt) {
                prev = h;
                break;
            }
        }
        bool duplicate = false;
        if (prev) {
            if (!seqBefore(prev->end, e))
                duplicate = true;
            else if (seqAfter(prev->end, s))
                s = prev->end;
        }
        if (!duplicate) {
            bsx_seg* next = prev ? listNext(q, prev) : listFirst(q);
            while (next && seqBefore(next->start, e)) {
                bsx_seg* after = listNext(q, next);
                if (!seqAfter(next->end, e)) {
                    removeHeld(pcb, next);  // covered whole by the new segment
                } else {
                    e = next->start;
                    break;
                }
                next = after;
            }
            trimFront(seg, s);
            trimBack(seg, e);
            listInsertAfter(prev ? &prev->link : q, seg);
            pcb->oooCollapsed = false;
            pcb->oooBytes += static_cast<int32_t>(seg->payloadLength);
            pcb->rcvSpace -= seg->payloadLength;
            result = static_cast<int>(seg->payloadLength);
            *held = true;
        }
    }

    while (bsx_seg* first = listFirst(q)) {
        if (first->start != pcb->rcvNxt) break;
        listUnlink(first);
        listAppend(&pcb->rcvQueue, first);
        pcb->oooBytes -= static_cast<int32_t>(first->payloadLength);
        pcb->rcvQueueBytes += static_cast<int32_t>(first->payloadLength);
        pcb->rcvNxt += first->payloadLength;
    }
    updateSackBlocks(pcb, s, e, oldNxt);
    return result;
}

// A FIN is taken only once every byte before it is in: then next expected
// steps over it and the stream is over.
void checkFin(bsx_pcb* pcb, int* result) {
    if (!pcb->finPending || pcb->rcvNxt != pcb->finSeq) return;
    pcb->finPending = false;
    pcb->rcvNxt += 1;
    pcb->state = BSX_CLOSE_WAIT;
    *result = BSX_ERR_EOF;
}

bool ackAcceptable(const bsx_pcb* pcb, uint32_t ack) {
    return !seqBefore(ack, pcb->sndUna) && !seqAfter(ack, pcb->sndNxt);
}

// Cost of a held segment rebuilt from the payload of several.
int32_t collapsedCost(uint32_t payload) {
    return static_cast<int32_t>(kHeaderSize + payload) + kRecvSegmentOverhead;
}

// Rebuilds each run of contiguous held segments into as few segments as
// hold its bytes, none longer than the segment size this end announced (so a
// reader that takes one whole segment takes these too). Small segments cost
// mostly their overhead: a peer writing small pieces fills receive memory
// with a fraction of the window it was given, and everything past a loss is
// then refused until the retransmission comes. Nothing held is given up and
// the bytes and their order stay as they are, so what was acknowledged or
// announced in a SACK block stays held. Returns whether memory was freed.
bool collapseHeld(bsx_pcb* pcb) {
    bsx_link* q = &pcb->oooQueue;
    bool freed = false;
    bsx_seg* first = listFirst(q);
    while (first != nullptr) {
        uint32_t payload = first->payloadLength;
        int32_t cost = first->cost;
        bsx_seg* last = first;
        for (bsx_seg* next = listNext(q, last);
             next != nullptr && next->start == last->end && payload + next->payloadLength <= kSynMss;
             next = listNext(q, last)) {
            payload += next->payloadLength;
            cost += next->cost;
            last = next;
        }
        if (last == first || collapsedCost(payload) >= cost) {
            first = listNext(q, last);
            continue;
        }
        auto* merged = static_cast<bsx_seg*>(memAlloc(pcb, sizeof(bsx_seg) + payload));
        if (merged == nullptr) break;
        std::memset(merged, 0, sizeof(bsx_seg));
        merged->start = first->start;
        merged->end = last->end;
        merged->payloadLength = payload;
        merged->cost = collapsedCost(payload);
        uint8_t* at = merged->buffer();
        bsx_link* before = first->link.prev;
        bsx_seg* next = listNext(q, last);
        for (bsx_seg* seg = first; seg != next;) {
            bsx_seg* after = listNext(q, seg);
            std::memcpy(at, seg->payload(), seg->payloadLength);
            at += seg->payloadLength;
            listUnlink(seg);
            memFree(pcb, seg);
            seg = after;
        }
        listInsertAfter(before, merged);
        pcb->recvMemory += cost - merged->cost;
        freed = true;
        first = next;
    }
    pcb->oooCollapsed = true;
    return freed;
}

}  // namespace

bsx_seg* copyReceived(bsx_pcb* pcb, const uint8_t* data, int length) {
    const SegmentHeader h = readHeader(data);
    const bool carriesData = length > h.headerLength;
    // A datagram without payload is never held: it is read and freed within
    // this input, so it takes no receive memory and the peer's acknowledgements
    // keep coming in however full the queues are. A payload that starts past
    // next expected may not take the memory kept for the one that fills the
    // gap; with small segments the held ones would otherwise use it all up and
    // refuse every retransmission of the missing one.
    const int32_t cost = carriesData ? length + kRecvSegmentOverhead : 0;
    const int32_t floor = carriesData && seqAfter(h.seq, pcb->rcvNxt) ? kRecvMemoryGapReserve : 0;
    // Short of memory, the held segments first give back what their own
    // overhead takes; a queue that took nothing since has nothing to give.
    if (pcb->recvMemory - cost < floor &&
        (pcb->oooCollapsed || !collapseHeld(pcb) || pcb->recvMemory - cost < floor))
        return nullptr;
    auto* seg = static_cast<bsx_seg*>(memAlloc(pcb, sizeof(bsx_seg) + static_cast<size_t>(length)));
    if (seg == nullptr) return nullptr;
    std::memset(seg, 0, sizeof(bsx_seg));
    std::memcpy(seg->buffer(), data, static_cast<size_t>(length));
    seg->headerLength = h.headerLength;
    seg->payloadOffset = h.headerLength;
    seg->payloadLength = static_cast<uint32_t>(length) - h.headerLength;
    seg->start = h.seq;
    seg->end = h.seq + seg->payloadLength;
    seg->cost = cost;
    pcb->recvMemory -= cost;
    return seg;
}

void dropReceived(bsx_pcb* pcb, bsx_seg* seg) {
    pcb->recvMemory += seg->cost;
    memFree(pcb, seg);
}

void applyOptions(bsx_pcb* pcb, bsx_seg* seg) {
    const uint8_t* data = seg->buffer();
    const uint8_t flags = data[2] & kFlagMask;
    ReceivedOptions o;
    walkOptions(data, seg->headerLength, &o);
    pcb->tsSeen = false;
    if ((flags & kFlagSyn) && pcb->state != BSX_ESTABLISHED) {
        if (o.hasMss) {
            pcb->peerMss = o.mss;
            if (o.mss != 0) pcb->mss = (pcb->mssCap != 0 && pcb->mssCap < o.mss) ? pcb->mssCap : o.mss;
        }
        if (o.hasWindowScale) {
            pcb->windowScaleAgreed = true;
            pcb->sndWindowScale = o.windowScale;
        }
        if (o.sackPermitted) pcb->sackPermitted = true;
    }
    if (o.sackLength != 0 && pcb->sackPermitted) {
        seg->sackOffset = o.sackOffset;
        seg->sackLength = o.sackLength;
    }
    if (o.hasTimestamps && (pcb->state != BSX_ESTABLISHED || pcb->tsAgreed)) {
        pcb->tsSeen = true;
        pcb->lastTsVal = o.tsVal;
        pcb->lastTsEcr = o.tsEcr;
    }
    if (o.fecKind != 0) {
        seg->fecKind = o.fecKind;
        seg->fecOffset = o.fecOffset;
    }
    if (o.hasReceiveStats) std::memcpy(pcb->peerStats, o.receiveStats, sizeof(pcb->peerStats));
    if (o.hasSentTotal && o.sentTotal > pcb->highestSentTotalHeard) pcb->highestSentTotalHeard = o.sentTotal;
}

int sendAck(bsx_pcb* pcb, bool withStats) {
    size_t length = kHeaderSize + ackOptionsLength(pcb);
    if (withStats) length += kReceiveStatsOptionLength;
    auto* out = static_cast<uint8_t*>(memAlloc(pcb, length));
    if (out == nullptr) return BSX_ERR_ARGUMENT;
    size_t at = writeAckHeader(pcb, out, length, pcb->sndNxt, nowMs(pcb));
    if (withStats) {
        const uint32_t stats[4] = {pcb->highestSentTotalHeard, pcb->segmentsReceived, pcb->segmentsRebuilt,
                                   pcb->repairHeadersReceived};
        at += writeReceiveStatsOption(out + at, stats);
    }
    if (pcb->output) pcb->output(pcb->owner, out, static_cast<int>(length));
    memFree(pcb, out);
    return 0;
}

int establishedInput(bsx_pcb* pcb, const uint8_t* data, int length) {
    bsx_seg* seg = copyReceived(pcb, data, length);
    if (seg == nullptr) return BSX_ERR_NO_MEMORY;
    applyOptions(pcb, seg);
    const uint32_t payload = seg->payloadLength;
    if (seg->fecKind == kOptRebuilt) {
        ++pcb->segmentsRebuilt;
    } else if (seg->fecKind == kOptFec) {
        ++pcb->segmentsReceived;
        if (payload == 0) ++pcb->repairHeadersReceived;
    } else if (payload > 0) {
        ++pcb->segmentsReceived;
    }

    const SegmentHeader h = readHeader(seg->buffer());
    const uint8_t f = h.flags;
    const uint32_t now = nowMs(pcb);
    int result = 0;
    bool held = false;
    const bool fast =
        f == kFlagAck && h.window != 0 &&
        static_cast<int64_t>(static_cast<int32_t>(pcb->rcvSpace)) >= length + kRecvSegmentOverhead &&
        h.seq == pcb->rcvNxt && listEmpty(&pcb->oooQueue) && ackAcceptable(pcb, h.ack) &&
        seg->sackLength == 0 && (pcb->recoveryState == BSX_CA_OPEN || pcb->lostOut == 0);
    if (fast) {
        acknowledge(pcb, h.window, h.ack, true);
        pcb->tsRecent = pcb->lastTsVal;
        pcb->tsRecentStamp = now;
        if (payload > 0) result = queueData(pcb, seg, &held);
        checkFin(pcb, &result);
        if (pcb->recoveryState != BSX_CA_OPEN) returnToOpen(pcb);
        pcb->interval = kEstablishedInterval;
        if (result != 0) sendAck(pcb, true);
    } else if (f & kFlagRst) {
        // Only a reset at the exact sequence expected ends the connection; a
        // blind one elsewhere is answered with the ACK alone.
        sendAck(pcb, false);
        result = h.seq == pcb->rcvNxt ? BSX_ERR_RESET : BSX_ERR_REJECTED;
    } else if (!(f & (kFlagAck | kFlagFin))) {
        result = BSX_ERR_REJECTED;
    } else if ((f & kFlagSyn) && !(f & kFlagFin)) {
        sendAck(pcb, false);  // a repeated SYN-ACK
        result = 0;
    } else {
        const bool fin = (f & kFlagFin) != 0;
        const uint32_t segEnd = seg->end;
        if (seqBefore(segEnd, pcb->rcvNxt) ||
            static_cast<int32_t>(h.seq - pcb->rcvNxt) > static_cast<int32_t>(kMaxRecvAhead) ||
            !ackAcceptable(pcb, h.ack)) {
            // Answer a refused segment that carries data (as TCP does): a
            // sender whose ACK was lost retransmits what arrived long ago,
            // and would otherwise back off into its retry limit. A bare ACK
            // is not answered, so two ends never trade ACKs.
            if (payload > 0 || fin) sendAck(pcb, payload > 0);
            dropReceived(pcb, seg);
            return BSX_ERR_REJECTED;
        }
        if (seg->sackLength != 0) processSack(pcb, seg);
        acknowledge(pcb, h.window, h.ack, false);
        pcb->tsRecent = pcb->lastTsVal;
        pcb->tsRecentStamp = now;
        if (seg->sackLength != 0) recoveryStep(pcb);
        if (payload > 0) result = queueData(pcb, seg, &held);
        if (fin && !pcb->finPending) {
            pcb->finPending = true;
            pcb->finSeq = segEnd;
        }
        checkFin(pcb, &result);
        pcb->interval = kEstablishedInterval;
        if (result != 0) sendAck(pcb, true);
    }
    if (!held) dropReceived(pcb, seg);
    return result;
}

}  // namespace bsx
}  // namespace brisel
