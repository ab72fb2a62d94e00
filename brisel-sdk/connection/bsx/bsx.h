#pragma once

#include <cstddef>
#include <cstdint>

// The BSX engine: a TCP-like reliable, ordered byte stream over datagrams, as a
// procedural module. One plain control block per connection (`bsx_pcb`) and
// free functions over it; no threads, locks, sockets or timers of its own.
//
// The owner allocates the block zero-filled, sets `owner` (and the callbacks it
// wants) and calls create_bsx. It then feeds received datagrams (bsx_input),
// application bytes (bsx_app_send), reads in-order bytes (bsx_app_recv) and
// calls bsx_update every bsx_interval() milliseconds. Every entry point for one
// block must run on one thread; callbacks run synchronously on that thread.
//
// Times are 32-bit milliseconds of the owner's clock; sequence numbers are
// compared modulo 2^32. Results are plain ints: >= 0 success (bytes for send,
// receive and data input), negative codes below.

// Engine states.
enum : uint16_t {
    BSX_SYN_SENT = 0,
    BSX_ESTABLISHED = 3,
    BSX_CLOSE_WAIT = 8,
    BSX_CLOSED = 10,
};

// Result codes of the entry points.
enum : int {
    BSX_ERR_ARGUMENT = -1,    // missing/short datagram, bad argument, no memory for a control segment
    BSX_ERR_FIELD = -2,       // wrong magic, or a SYN-ACK without MSS or SACK permission (RST sent)
    BSX_ERR_STATE = -3,       // segment not acceptable in this state (RST sent), or send before ESTABLISHED
    BSX_ERR_RESET = -4,       // RST received
    BSX_ERR_EOF = -5,         // FIN received, a segment in CLOSE_WAIT, or a send in CLOSE_WAIT
    BSX_ERR_CLOSED = -6,      // the engine is CLOSED
    BSX_ERR_REJECTED = -7,    // out of window, duplicate, not acceptable; fast-open data already set
    BSX_ERR_NO_MEMORY = -8,   // no receive memory or allocation failure for a received segment or a SYN
    BSX_ERR_FAULT = -14,      // bsx_getopt: null block, buffer or length
    BSX_ERR_INVALID = -22,    // bsx_setopt: null block or value, size < 4; bsx_getopt: length <= 0
    BSX_ERR_NO_OPTION = -92,  // bsx_getopt: an option other than BSX_OPT_STATS
};

// Recovery states of the sender.
enum : uint8_t {
    BSX_CA_OPEN = 0,
    BSX_CA_RECOVERY = 3,
    BSX_CA_LOSS = 4,
};

// bsx_setopt / bsx_getopt codes.
enum : int {
    BSX_OPT_STATS = 94,             // bsx_getopt: the statistics record
    BSX_OPT_FAST_RETRANSMIT = 106,  // bsx_setopt: non-zero turns on duplicate and early retransmission
};

// Mode flag values (bsx_pcb::modeFlags).
enum : uint8_t {
    BSX_MODE_DUPLICATE_RETRANSMIT = 1,
    BSX_MODE_EARLY_RETRANSMIT = 2,
};

// Segment mark bits (bsx_seg::marks).
enum : uint8_t {
    BSX_MARK_SACKED = 0x01,
    BSX_MARK_RETRANSMITTED = 0x02,  // retransmitted and that copy still in flight
    BSX_MARK_LOST = 0x04,
    BSX_MARK_EVER_RETRANSMITTED = 0x80,
};

struct bsx_link {
    bsx_link* prev;
    bsx_link* next;
};

// One queued or received segment: this record followed, in the same
// allocation, by its buffer. Queued data keeps header room in front of the
// payload so a (re)transmission only rewrites the header; a received segment
// keeps the whole datagram.
struct bsx_seg {
    bsx_link link;  // first member: a list node is the segment
    uint32_t transmissions;
    uint16_t fecOffset;  // offset of a recorded kind-44/55 option, received segments
    uint8_t fecKind;
    uint8_t marks;
    uint32_t start;
    uint32_t end;
    uint32_t lastSendTime;   // ms
    uint32_t serial;         // transmission serial of the latest transmission, 0 = never sent
    uint32_t firstSendTime;  // ms
    uint16_t sackOffset;     // offset and whole length of a usable SACK option, received segments
    uint8_t sackLength;
    uint8_t reserved;
    uint32_t payloadLength;
    uint32_t payloadOffset;  // payload position in the buffer
    uint32_t headerLength;   // received: the datagram's header length
    int32_t cost;            // bytes charged to send or receive memory
    uint8_t* buffer() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* payload() { return buffer() + payloadOffset; }
};

struct bsx_sack_block {
    uint32_t start;
    uint32_t end;
};

// Statistics record of bsx_getopt(BSX_OPT_STATS) and bsx_monitor_info: 20
// signed 32-bit fields, in this order (80 bytes).
struct bsx_stat_info {
    int32_t unacknowledged;
    int32_t sendMemoryInUse;  // bytes: send buffer size minus send memory available
    int32_t nextExpected;
    int32_t sendWindow;        // bytes
    int32_t usSmoothedRtt;     // microseconds
    int32_t msMeanDeviation;   // mean deviation / 4
    int32_t lossFigure;        // segment size x retransmissions / 1400
    int32_t congestionWindow;  // segments
    int32_t congestionWindow2;
    int32_t recoveryState;
    int32_t nextToSend;
    int32_t segmentSize;
    int32_t pktsInFlight;
    int32_t pktsSackedOut;
    int32_t bytesSacked;
    int32_t bytesSendQueue;
    int32_t writeSequence;
    int32_t msLastRtt;
    int32_t
        msOldestAge;  // max(last RTT, age of the oldest queued segment's first transmission), -1 when empty
    int32_t msMinRtt;
};
static_assert(sizeof(bsx_stat_info) == 80, "the statistics record is 20 int32 fields");

// Owner callbacks. `owner` is bsx_pcb::owner, passed back unchanged.
typedef int (*bsx_output_fn)(void* owner, const uint8_t* bytes, int length);
typedef void* (*bsx_alloc_fn)(void* owner, size_t size);
typedef void (*bsx_free_fn)(void* owner, void* memory);
typedef uint32_t (*bsx_clock_fn)(void* owner);

struct bsx_pcb {
    uint16_t magic;
    uint16_t state;
    uint32_t initialSendSeq;
    uint32_t writeSeq;          // sequence given to the next byte queued by the application
    uint32_t congestionWindow;  // segments; fixed
    uint32_t sndUna;            // oldest sequence not yet acknowledged
    uint32_t sndNxt;            // sequence after the last new byte sent
    uint32_t rcvNxt;            // next sequence expected from the peer
    int32_t packetsOut;
    uint32_t txSerial;            // incremented for every data transmission
    uint32_t highestAckedSerial;  // largest transmission serial known to have arrived
    uint32_t dataTransmissions;   // retransmissions included
    int32_t retransmissions;      // loss-driven
    int32_t earlyRetransmissions;
    int32_t retransmissionsTotal;  // loss-driven, their duplicate copies and early ones
    uint32_t lastSendTime;         // ms of the last data transmission
    // ms of the last data transmission the retransmission timeout counts
    // from: every one but early retransmissions.
    uint32_t timerSendTime;
    uint32_t lastRecvTime;  // ms the last datagram passed the input check
    uint32_t highestSentTotalHeard;
    uint32_t segmentsReceived;
    uint32_t segmentsRebuilt;
    uint32_t repairHeadersReceived;
    uint32_t peerStats[4];  // the last receive-statistics option heard
    uint8_t modeFlags;
    uint8_t earlyRetransmitCap;
    uint32_t srtt;  // eight times the smoothed RTT, ms
    // RTT samples in ms of the engine clock, taken from segments acknowledged
    // on their first transmission: the latest, the lowest (0x7FFFFFFF before
    // the first sample) and the highest (0 before the first sample).
    uint32_t lastRtt;
    uint32_t minRtt;
    uint32_t maxRtt;
    uint32_t rto;  // ms
    uint32_t recoveryPoint;
    uint32_t retryLimit;
    int32_t userTimeout;  // ms of peer silence tolerated in ESTABLISHED
    uint32_t meanDeviation;
    uint32_t maxDeviation;
    uint32_t rttVariance;
    uint32_t rttSeq;
    int32_t retransOut;
    int32_t lostOut;
    int32_t sackedOut;
    int32_t sackedBytes;
    bsx_seg* sackHint;
    bsx_seg* lossHint;
    bsx_seg* retransmitHint;
    bsx_sack_block recvSackCache[4];  // host order, right-aligned
    bsx_sack_block sackBlocks[4];     // to send, host order, most recently changed first
    uint8_t sackBlockCount;
    uint8_t recoveryState;
    uint32_t interval;  // ms between ticks
    int32_t sendBufferSize;
    int32_t sendMemory;  // available; a queued segment costs payload + 186
    int32_t recvMemory;  // available; a held received segment costs datagram + 86
    uint32_t rcvSpace;   // bytes the receiver can still take
    int32_t oooBytes;
    // Nothing joined the out-of-order queue since it was last collapsed, so
    // collapsing it again would free nothing.
    bool oooCollapsed;
    int32_t rcvQueueBytes;
    int32_t sndQueueBytes;
    uint16_t mssCap;
    uint16_t mss;  // effective segment size
    bool tsSeen;
    bool tsAgreed;
    bool windowScaleAgreed;
    bool sackPermitted;
    uint8_t sndWindowScale;
    uint8_t rcvWindowScale;
    uint8_t synBudget;
    uint8_t backoff;
    uint32_t tsRecent;
    uint32_t tsRecentStamp;
    uint32_t lastTsVal;
    uint32_t lastTsEcr;
    uint16_t peerMss;
    uint32_t lastSynTime;
    uint32_t peerInitialSeq;
    uint32_t sndWnd;  // peer's window, bytes
    bsx_link oooQueue;
    bsx_link rcvQueue;
    bsx_link sndQueue;
    bsx_seg* sendHead;  // first queued segment never transmitted, null when all were
    // Window (bytes) carried by the last header sent: a read that grows the
    // window well beyond it announces the new one.
    uint32_t lastAdvertisedWindow;
    // A FIN received ahead of missing data waits here until that data is in.
    bool finPending;
    uint32_t finSeq;
    uint32_t lastNow;  // latest time handed in, used when no clock is set

    void* owner;
    bsx_output_fn output;
    bsx_alloc_fn alloc;
    bsx_free_fn free;
    bsx_clock_fn clock;
    uint8_t fastOpen[32];
    uint8_t fastOpenLength;
};

// Initialises a zero-filled block whose owner is set; keeps the owner and any
// callbacks already installed. Returns the block, or null when it or its owner
// is null.
bsx_pcb* create_bsx(bsx_pcb* pcb, uint16_t magic, uint32_t now);
void bsx_set_output(bsx_pcb* pcb, bsx_output_fn output);
// Without alloc and free the engine uses malloc and free.
void bsx_set_alloc(bsx_pcb* pcb, bsx_alloc_fn alloc);
void bsx_set_free(bsx_pcb* pcb, bsx_free_fn release);
void bsx_set_clock(bsx_pcb* pcb, bsx_clock_fn clock);

// Reads an int from value; BSX_OPT_FAST_RETRANSMIT turns duplicate and early
// retransmission on (non-zero) or off, other options are accepted and
// ignored. 0, or BSX_ERR_INVALID.
int bsx_setopt(bsx_pcb* pcb, int level, int code, const void* value, int size);
// BSX_OPT_STATS: copies min(*length, sizeof(bsx_stat_info)) bytes of the
// statistics to buffer and stores that count in *length. 0, BSX_ERR_NO_OPTION,
// BSX_ERR_FAULT or BSX_ERR_INVALID.
int bsx_getopt(bsx_pcb* pcb, int level, int code, void* buffer, int* length);
// Opaque bytes sent in the SYN (at most 32 kept; callers pass at most 22).
// 0, BSX_ERR_ARGUMENT for no data, BSX_ERR_REJECTED when already set.
int bsx_set_fastopen(bsx_pcb* pcb, const uint8_t* data, int length);

// SYN_SENT and the first SYN: 0, BSX_ERR_NO_MEMORY when the SYN could not be
// allocated, BSX_ERR_CLOSED when the SYN budget is spent (the engine closes).
int bsx_connect(bsx_pcb* pcb);
// One received datagram: 0 when it was taken, BSX_ERR_CLOSED, BSX_ERR_ARGUMENT
// (negative length or short datagram), BSX_ERR_FIELD (wrong magic), or the
// result of the state's input path (BSX_ERR_STATE, _RESET, _EOF, _REJECTED,
// _NO_MEMORY as listed above).
int bsx_input(bsx_pcb* pcb, const uint8_t* data, int length);
// Queues bytes (returns how many fitted in send memory) and flushes;
// BSX_ERR_CLOSED, BSX_ERR_EOF in CLOSE_WAIT, BSX_ERR_ARGUMENT for no data,
// BSX_ERR_STATE before ESTABLISHED.
int bsx_app_send(bsx_pcb* pcb, const uint8_t* data, int length);
// Copies whole in-order segments while they fit: bytes, 0 when nothing is
// ready, -1 on a bad buffer or when the first ready segment does not fit.
int bsx_app_recv(bsx_pcb* pcb, uint8_t* buffer, int capacity);
// Sends retransmissions due and new segments the windows allow; returns 0.
int bsx_flush(bsx_pcb* pcb);
// The timer tick: 0, -6 when the connection is over, or a SYN result.
int bsx_update(bsx_pcb* pcb, uint32_t now);
// Milliseconds until the next tick is due.
uint32_t bsx_interval(const bsx_pcb* pcb);
// Sends a RST with the current sequence numbers: 0, or BSX_ERR_ARGUMENT when
// it could not be allocated.
int bsx_send_rst(bsx_pcb* pcb);
// Frees every queued segment; the owner then frees the block.
void bsx_release(bsx_pcb* pcb);
void bsx_monitor_info(bsx_pcb* pcb, bsx_stat_info* info);
