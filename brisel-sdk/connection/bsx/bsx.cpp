/*
 * Drives one bsx_pcb from setup through handshake, data transfer and close, and leaves segment
 * parsing, queueing and loss recovery to the helpers it includes. create_bsx leaves the block
 * CLOSED, bsx_connect sends the first SYN, and a valid SYN-ACK passed to bsx_input makes it
 * ESTABLISHED. From then on bsx_app_send queues and flushes bytes, bsx_input hands datagrams to
 * establishedInput, and bsx_app_recv drains rcvQueue and may announce the window it freed.
 * bsx_update is the only source of timeouts: SYN retries, retransmissions, window probes and the
 * final close all depend on the owner calling it. Everything shared lives in the block.
 */
#include "brisel-sdk/connection/bsx/bsx.h"

#include <algorithm>
#include <cstring>

#include "brisel-sdk/connection/bsx/bsx_input.h"
#include "brisel-sdk/connection/bsx/bsx_output.h"
#include "brisel-sdk/connection/bsx/bsx_queue.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"

using namespace brisel::bsx;

namespace {

// Shift count: announced windows are multiples of 64 bytes.
constexpr uint8_t kOwnWindowScale = 6;
constexpr uint32_t kSynRetryInterval = 200;  // ms between SYNs
// Longest peer silence during which a closed window is still probed (ms).
constexpr uint32_t kZeroWindowSilence = 120000;
constexpr int32_t kDefaultBufferSize = 512000;
constexpr uint32_t kDefaultInterval = 50;

// The peer hears the window only in headers we send, and the answer to a
// segment goes out before the application reads it: a sender that filled the
// window it last heard waits for an answer that no segment of its own will
// bring. So a read announces the window when it has grown it substantially
// beyond the last one announced (bytes): out of less than two segments, to
// double, or by a quarter of the receive space. Smaller steps wait for the
// next answer, so a reader taking a segment at a time adds a few ACKs per
// drain, not one per read.
bool windowGrewEnough(uint32_t announced, uint32_t now) {
    constexpr uint32_t kTwoSegments = 2 * kSynMss;
    // This test also guards the unsigned subtraction further down, which would wrap if the window
    // had shrunk.
    if (now <= announced || now < kTwoSegments) return false;
    if (announced < kTwoSegments) return true;
    return now - announced >= announced || now - announced >= kInitialRecvSpace / 4;
}

// Builds and sends one SYN, for both bsx_connect and the retries in bsx_update. The budget drops
// only when a SYN was really built, so an allocation failure costs no attempt and a later tick
// tries again. With the initial budget of 6, the seventh call closes the engine instead of
// sending.
int sendSyn(bsx_pcb* pcb, uint32_t now) {
    if (pcb->synBudget == 0) {
        pcb->state = BSX_CLOSED;
        return BSX_ERR_CLOSED;
    }
    const size_t fastOpen = std::min<size_t>(pcb->fastOpenLength, kMaxFastOpenData);
    // This sum has to match what the option writers below emit, because it sizes the buffer and is
    // also stored as headerLength. A SYN is all header, and its length must fit in the 8-bit
    // header field.
    const size_t length = kHeaderSize + kMssOptionLength + kSackPermittedOptionLength +
                          kWindowScaleOptionLength + (fastOpen ? kFastOpenOptionBaseLength + fastOpen : 0) +
                          kTimestampsOptionLength;
    auto* out = static_cast<uint8_t*>(memAlloc(pcb, length));
    if (out == nullptr) return BSX_ERR_NO_MEMORY;
    SegmentHeader h;
    h.magic = pcb->magic;
    h.flags = kFlagSyn;
    h.headerLength = static_cast<uint8_t>(length);
    h.seq = pcb->initialSendSeq;
    h.ack = 0;
    h.window = kSynWindow;
    writeHeader(out, h);
    size_t at = kHeaderSize;
    at += writeMssOption(out + at, kSynMss);
    at += writeSackPermittedOption(out + at);
    at += writeWindowScaleOption(out + at, pcb->rcvWindowScale);
    at += writeFastOpenOption(out + at, pcb->fastOpen, fastOpen);
    at += writeTimestampsOption(out + at, nowMs(pcb), pcb->tsRecent);
    // The buffer is freed as soon as the callback returns, so the callback must send or copy the
    // bytes and not keep the pointer.
    if (pcb->output) pcb->output(pcb->owner, out, static_cast<int>(length));
    memFree(pcb, out);
    // The SYN takes one sequence number: with initialSendSeq 0 the first data byte is 1, and the
    // SYN-ACK must acknowledge exactly 1. A repeated SYN sets the same values again.
    pcb->sndUna = pcb->sndNxt = pcb->writeSeq = pcb->initialSendSeq + 1;
    --pcb->synBudget;
    pcb->lastSynTime = now;
    return 0;
}

// Completes the handshake. It relies on bsx_input having run checkSegment first. Each refusal
// leaves the state at SYN_SENT, so SYN retries go on until the budget is spent.
int handshakeInput(bsx_pcb* pcb, const uint8_t* data, int length) {
    if (pcb->state == BSX_CLOSE_WAIT) return BSX_ERR_EOF;
    if (pcb->state != BSX_SYN_SENT) return BSX_ERR_STATE;
    const SegmentHeader h = readHeader(data);
    // A SYN-ACK may not carry payload; anything beyond the header is refused without a RST.
    if (length > h.headerLength) return BSX_ERR_REJECTED;
    if ((h.flags & (kFlagSyn | kFlagAck | kFlagFin | kFlagRst)) != (kFlagSyn | kFlagAck) ||
        h.ack != pcb->initialSendSeq + 1) {
        bsx_send_rst(pcb);
        return BSX_ERR_STATE;
    }
    // applyOptions works on a bsx_seg, so the datagram is wrapped in one for that call alone and
    // dropped again at once.
    bsx_seg* seg = copyReceived(pcb, data, length);
    if (seg == nullptr) return BSX_ERR_NO_MEMORY;
    applyOptions(pcb, seg);
    dropReceived(pcb, seg);
    const uint32_t now = nowMs(pcb);
    if (pcb->tsSeen) {
        pcb->tsAgreed = true;
        pcb->tsRecent = pcb->lastTsVal;
        pcb->tsRecentStamp = now;
    }
    pcb->peerInitialSeq = h.seq;
    // The peer's SYN also takes one sequence number: a SYN-ACK with seq 500 makes 501 the first
    // byte expected.
    pcb->rcvNxt = h.seq + 1;
    // The window of the SYN-ACK is taken as plain bytes, with no scale shift applied.
    pcb->sndWnd = h.window;
    // Tested after rcvNxt is set, so the RST acknowledges the peer's SYN.
    if (pcb->peerMss == 0 || !pcb->sackPermitted) {
        bsx_send_rst(pcb);
        return BSX_ERR_FIELD;
    }
    pcb->state = BSX_ESTABLISHED;
    sendAck(pcb, false);
    return 0;
}

}  // namespace

// Everything except the owner and the four callbacks is wiped, so options and fast-open data must
// be set after this call. A block that still holds queued segments needs bsx_release first, since
// the wipe loses the only pointers to them.
bsx_pcb* create_bsx(bsx_pcb* pcb, uint16_t magic, uint32_t now) {
    if (pcb == nullptr || pcb->owner == nullptr) return nullptr;
    void* owner = pcb->owner;
    const bsx_output_fn output = pcb->output;
    const bsx_alloc_fn alloc = pcb->alloc;
    const bsx_free_fn release = pcb->free;
    const bsx_clock_fn clock = pcb->clock;
    std::memset(static_cast<void*>(pcb), 0, sizeof(*pcb));
    pcb->owner = owner;
    pcb->output = output;
    pcb->alloc = alloc;
    pcb->free = release;
    pcb->clock = clock;

    pcb->magic = magic;
    pcb->state = BSX_CLOSED;
    pcb->initialSendSeq = 0;
    pcb->congestionWindow = 1000;
    pcb->earlyRetransmitCap = 30;
    pcb->minRtt = 0x7FFFFFFF;
    pcb->rto = kBaseRto;
    pcb->retryLimit = 6;
    // About 24.8 days of silence, which in practice leaves closing to the retry limit.
    pcb->userTimeout = 0x7FFFFFFF;
    pcb->meanDeviation = pcb->maxDeviation = pcb->rttVariance = 3000;
    pcb->recoveryState = BSX_CA_OPEN;
    pcb->interval = kDefaultInterval;
    pcb->sendBufferSize = pcb->sendMemory = pcb->recvMemory = kDefaultBufferSize;
    pcb->rcvSpace = kInitialRecvSpace;
    pcb->mssCap = 1300;
    pcb->sndWindowScale = kOwnWindowScale;
    pcb->rcvWindowScale = kOwnWindowScale;
    pcb->synBudget = 6;
    pcb->lastRecvTime = now;
    pcb->lastNow = now;
    listInit(&pcb->oooQueue);
    listInit(&pcb->rcvQueue);
    listInit(&pcb->sndQueue);
    return pcb;
}

void bsx_set_output(bsx_pcb* pcb, bsx_output_fn output) { pcb->output = output; }
void bsx_set_alloc(bsx_pcb* pcb, bsx_alloc_fn alloc) { pcb->alloc = alloc; }
void bsx_set_free(bsx_pcb* pcb, bsx_free_fn release) { pcb->free = release; }
void bsx_set_clock(bsx_pcb* pcb, bsx_clock_fn clock) { pcb->clock = clock; }

// The level argument is not looked at.
int bsx_setopt(bsx_pcb* pcb, int level, int code, const void* value, int size) {
    if (pcb == nullptr || value == nullptr || size < 4) return BSX_ERR_INVALID;
    int v = 0;
    // Copying the bytes lets value have any alignment.
    std::memcpy(&v, value, sizeof(v));
    if (code == BSX_OPT_FAST_RETRANSMIT) {
        if (v != 0)
            pcb->modeFlags |= BSX_MODE_DUPLICATE_RETRANSMIT | BSX_MODE_EARLY_RETRANSMIT;
        else
            pcb->modeFlags &= ~(BSX_MODE_DUPLICATE_RETRANSMIT | BSX_MODE_EARLY_RETRANSMIT);
    }
    return 0;
}

int bsx_getopt(bsx_pcb* pcb, int level, int code, void* buffer, int* length) {
    // Tested before the pointers, so an unknown option gives BSX_ERR_NO_OPTION even with a null
    // block.
    if (code != BSX_OPT_STATS) return BSX_ERR_NO_OPTION;
    if (pcb == nullptr || buffer == nullptr || length == nullptr) return BSX_ERR_FAULT;
    if (*length <= 0) return BSX_ERR_INVALID;
    bsx_stat_info info;
    bsx_monitor_info(pcb, &info);
    // A short buffer receives the leading fields only: a length of 12 yields the first three, and
    // a length of 200 is cut to 80.
    const int n = std::min<int>(*length, sizeof(info));
    std::memcpy(buffer, &info, static_cast<size_t>(n));
    *length = n;
    return 0;
}

// Must be called before bsx_connect for the first SYN to carry the data. Input beyond 32 bytes is
// cut silently and still returns 0.
int bsx_set_fastopen(bsx_pcb* pcb, const uint8_t* data, int length) {
    if (data == nullptr || length <= 0) return BSX_ERR_ARGUMENT;
    if (pcb->fastOpenLength != 0) return BSX_ERR_REJECTED;
    const size_t n = std::min<size_t>(static_cast<size_t>(length), sizeof(pcb->fastOpen));
    std::memcpy(pcb->fastOpen, data, n);
    pcb->fastOpenLength = static_cast<uint8_t>(n);
    return 0;
}

int bsx_connect(bsx_pcb* pcb) {
    // Set before sending, so that if the SYN cannot be allocated the tick still finds SYN_SENT and
    // retries.
    pcb->state = BSX_SYN_SENT;
    return sendSyn(pcb, nowMs(pcb));
}

int bsx_input(bsx_pcb* pcb, const uint8_t* data, int length) {
    if (pcb->state == BSX_CLOSED) return BSX_ERR_CLOSED;
    // Must come before the cast to size_t, which would turn -1 into a huge length.
    if (length < 0) return BSX_ERR_ARGUMENT;
    const int check = checkSegment(data, static_cast<size_t>(length), pcb->magic);
    if (check != kSegmentOk) return check;
    // Any datagram that passes the check counts as a sign of life, even if the input path then
    // rejects it. Both the user timeout and the zero-window limit in bsx_update measure silence
    // from here.
    pcb->lastRecvTime = nowMs(pcb);
    if (pcb->state == BSX_ESTABLISHED) return establishedInput(pcb, data, length);
    return handshakeInput(pcb, data, length);
}

int bsx_app_send(bsx_pcb* pcb, const uint8_t* data, int length) {
    if (pcb->state == BSX_CLOSED) return BSX_ERR_CLOSED;
    if (pcb->state == BSX_CLOSE_WAIT) return BSX_ERR_EOF;
    if (data == nullptr || length < 1) return BSX_ERR_ARGUMENT;
    if (pcb->state != BSX_ESTABLISHED) return BSX_ERR_STATE;
    const int queued = queueSend(pcb, data, length);
    bsx_flush(pcb);
    return queued;
}

// There is no state check, so bytes that arrived in order can still be read after the peer's FIN
// or after the engine closed.
int bsx_app_recv(bsx_pcb* pcb, uint8_t* buffer, int capacity) {
    if (listEmpty(&pcb->rcvQueue)) return 0;
    if (buffer == nullptr || capacity < 0) return BSX_ERR_ARGUMENT;
    // Clears the whole capacity, not just the part filled below, so the cost of a read grows with
    // the buffer size.
    std::memset(buffer, 0, static_cast<size_t>(capacity));
    const uint32_t windowBefore = pcb->lastAdvertisedWindow;
    int copied = 0;
    while (bsx_seg* seg = listFirst(&pcb->rcvQueue)) {
        // Segments are never split. With capacity 1500 and segments of 1000 and 800 bytes, the
        // first is copied, the second exceeds the 500 left and waits for the next read.
        if (seg->payloadLength > static_cast<uint32_t>(capacity - copied)) break;
        std::memcpy(buffer + copied, seg->payload(), seg->payloadLength);
        copied += static_cast<int>(seg->payloadLength);
        pcb->rcvQueueBytes -= static_cast<int32_t>(seg->payloadLength);
        pcb->rcvSpace += seg->payloadLength;
        listUnlink(seg);
        dropReceived(pcb, seg);
    }
    if (copied == 0) return BSX_ERR_ARGUMENT;
    if (pcb->state == BSX_ESTABLISHED) {
        // Computes the window as the peer will see it: a space that has gone below zero counts as
        // 0, and the shift down and up drops what scaling cannot express, so 1000 becomes 960.
        const uint32_t now = (static_cast<int32_t>(pcb->rcvSpace) > 0 ? pcb->rcvSpace : 0) >>
                             pcb->rcvWindowScale << pcb->rcvWindowScale;
        if (windowGrewEnough(windowBefore, now)) sendAck(pcb, false);
    }
    return copied;
}

int bsx_flush(bsx_pcb* pcb) {
    if (pcb->state == BSX_ESTABLISHED) flushNew(pcb);
    return 0;
}

int bsx_update(bsx_pcb* pcb, uint32_t now) {
    // Stored first, because without a clock callback this is the time that everything sent during
    // the tick uses.
    pcb->lastNow = now;
    // Unsigned subtraction survives clock wrap: now 5 and lastRecvTime 0xFFFFFFFB give 10. now
    // must come from the same clock and not lag behind lastRecvTime, or the result becomes huge
    // and looks like a timeout.
    const uint32_t silence = now - pcb->lastRecvTime;
    const bool userTimedOut = silence > static_cast<uint32_t>(pcb->userTimeout);
    // Gives up on the connection. Queued segments stay allocated until the owner calls
    // bsx_release.
    if (pcb->state == BSX_ESTABLISHED && (pcb->backoff >= pcb->retryLimit || userTimedOut)) {
        bsx_send_rst(pcb);
        pcb->state = BSX_CLOSED;
        return BSX_ERR_CLOSED;
    }
    if (pcb->state == BSX_ESTABLISHED && !listEmpty(&pcb->sndQueue)) {
        // The timeout is still running, so only losses already detected, early retransmissions and
        // new data are sent.
        if (now - pcb->timerSendTime < pcb->rto) {
            retransmitLost(pcb);
            earlyRetransmit(pcb);
            flushNew(pcb);
            return 0;
        }
        if (pcb->packetsOut == 0) {
            // Unsent data that the peer's window does not cover: probe it
            // rather than wait for a window update that may never come.
            if (!sendWindowProbe(pcb)) pcb->rto = kRtoParked;
            return 0;
        }
        bsx_seg* first = listFirst(&pcb->sndQueue);
        if (windowBlocks(pcb, first)) {
            // The window probe is outstanding: repeat it while the peer answers.
            if (silence <= kZeroWindowSilence) {
                // Unlike the timeout below, this path leaves backoff alone, so a peer that keeps
                // answering with a closed window never uses up the retry limit.
                enterLoss(pcb);
                retransmit(pcb, first);
                pcb->rto = doubled(pcb->rto);
            } else {
                pcb->rto = kRtoParked;
            }
            return 0;
        }
        if (pcb->backoff < pcb->retryLimit && !userTimedOut) {
            // A real timeout: only the oldest segment is resent, and the longer rto spaces out the
            // next attempt. Counting it in backoff is what lets the check at the top of the tick
            // end the connection.
            enterLoss(pcb);
            retransmit(pcb, first);
            ++pcb->backoff;
            pcb->rto = doubled(pcb->rto);
            return 0;
        }
        pcb->rto = kRtoParked;
        return 0;
    }
    if (pcb->state == BSX_CLOSED) return BSX_ERR_CLOSED;
    if (pcb->state == BSX_SYN_SENT) {
        // The comparison is strict: at 200 ms it still waits, at 201 it sends. Once the budget is
        // spent, this call closes the engine and returns BSX_ERR_CLOSED.
        if (now - pcb->lastSynTime > kSynRetryInterval) return sendSyn(pcb, now);
        return 0;
    }
    return 0;
}

// Never returns 0, so an owner that sleeps for this long cannot spin.
uint32_t bsx_interval(const bsx_pcb* pcb) { return pcb->interval ? pcb->interval : kDefaultInterval; }

// Only sends; the state is untouched, and a caller that wants the connection closed sets it
// itself. Without an output callback it still returns 0.
int bsx_send_rst(bsx_pcb* pcb) {
    auto* out = static_cast<uint8_t*>(memAlloc(pcb, kHeaderSize));
    if (out == nullptr) return BSX_ERR_ARGUMENT;
    SegmentHeader h;
    h.magic = pcb->magic;
    h.flags = kFlagRst | kFlagAck;
    h.headerLength = kHeaderSize;
    h.seq = pcb->sndNxt;
    h.ack = pcb->rcvNxt;
    h.window = static_cast<uint16_t>(pcb->rcvSpace);
    writeHeader(out, h);
    if (pcb->output) pcb->output(pcb->owner, out, kHeaderSize);
    memFree(pcb, out);
    return 0;
}

// Sends nothing and does not change the state, so a peer that should be told needs bsx_send_rst
// beforehand.
void bsx_release(bsx_pcb* pcb) {
    freeList(pcb, &pcb->oooQueue);
    freeList(pcb, &pcb->rcvQueue);
    freeList(pcb, &pcb->sndQueue);
    // These pointers refer to segments just freed and would dangle otherwise.
    pcb->sendHead = nullptr;
    pcb->sackHint = pcb->lossHint = pcb->retransmitHint = nullptr;
}

void bsx_monitor_info(bsx_pcb* pcb, bsx_stat_info* info) {
    const uint32_t now = nowMs(pcb);
    // Sequence numbers above 0x7FFFFFFF appear negative in this record; cast them back to uint32_t
    // before comparing.
    info->unacknowledged = static_cast<int32_t>(pcb->sndUna);
    info->sendMemoryInUse = pcb->sendBufferSize - pcb->sendMemory;
    info->nextExpected = static_cast<int32_t>(pcb->rcvNxt);
    info->sendWindow = static_cast<int32_t>(pcb->sndWnd);
    // srtt holds eight times the value in ms: 400 means 50 ms and is reported as 50000.
    info->usSmoothedRtt = static_cast<int32_t>(pcb->srtt * 1000u / 8u);
    info->msMeanDeviation = static_cast<int32_t>(pcb->meanDeviation / 4);
    // Integer division rounds down: a segment size of 1300 with 3 retransmissions gives 3900 /
    // 1400 = 2.
    info->lossFigure = static_cast<int32_t>(static_cast<uint32_t>(pcb->mss) *
                                            static_cast<uint32_t>(pcb->retransmissions) / 1400u);
    info->congestionWindow = static_cast<int32_t>(pcb->congestionWindow);
    info->congestionWindow2 = static_cast<int32_t>(pcb->congestionWindow);
    info->recoveryState = pcb->recoveryState;
    info->nextToSend = static_cast<int32_t>(pcb->sndNxt);
    info->segmentSize = pcb->mss;
    info->pktsInFlight = packetsInFlight(pcb);
    info->pktsSackedOut = pcb->sackedOut;
    info->bytesSacked = pcb->sackedBytes;
    info->bytesSendQueue = pcb->sndQueueBytes;
    info->writeSequence = static_cast<int32_t>(pcb->writeSeq);
    info->msLastRtt = static_cast<int32_t>(pcb->lastRtt);
    bsx_seg* first = listFirst(&pcb->sndQueue);
    if (first == nullptr) {
        info->msOldestAge = -1;
    } else {
        // Age runs from the first transmission, so resending does not reset it. A segment never
        // sent has age 0, which leaves lastRtt as the reported value.
        const uint32_t age = first->transmissions ? now - first->firstSendTime : 0;
        info->msOldestAge = static_cast<int32_t>(std::max(pcb->lastRtt, age));
    }
    info->msMinRtt = static_cast<int32_t>(pcb->minRtt);
}
