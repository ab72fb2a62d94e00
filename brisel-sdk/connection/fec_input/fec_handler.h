#pragma once

// Receive side of BSX forward error correction: every datagram of a BSX
// connection passes bsx_fec_input before the engine. Payloads of FEC-marked
// segments are collected per group; once a group has k symbols its missing
// data segments are rebuilt and handed to the engine as received segments
// carrying a kind-55 mark.
//
// Peer input: a datagram that fails this layer's checks (short, wrong magic,
// an option past the header length) is counted and dropped, never a reason
// to end the connection; the log line of each kind is written for the 1st,
// 2nd, 4th, 8th, ... occurrence only, so a flood cannot flood the log. A
// group's geometry (k, n, symbol size) is fixed by its first FEC-marked
// segment; a later segment of the group that disagrees, whose index does not
// fit its kind (data below k, repair from k to n - 1), or whose payload is
// not its symbol's length (the symbol size; the last length for data index
// k - 1), takes no part in the group and is counted: taken, a short symbol
// would be decoded as if zero-padded into wrong bytes for the stream.
//
// Group ids: the sender numbers its groups one after another, so the ids
// that can still arrive lie between kGroupWindow behind the highest seen and
// kMaxGroupAdvance ahead of it. A segment outside that window does no FEC
// work (its datagram still reaches the engine): one far ahead is counted and
// never raises the highest, so a single forged id cannot push every honest
// group behind the window. When kReanchorSegments FEC-marked segments in a
// row lie outside the window and within the window of one another, the
// sender's numbering has moved there (or the ids seen first were forged):
// the highest of that run becomes the highest seen and the groups outside the
// new window are erased. FEC therefore always comes back for an honest
// sender, whatever ids were forged before.
//
// Threads: one handler per connection, used only on that connection's thread
// (the transport's input/output thread), like the engine it feeds. The shared
// wrapper pool it borrows from has its own lock.
//
// Ownership: the handler owns its decoders, deducers and rebuild buffer and
// releases them when destroyed; it does not own the engine.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/fec/brisel_fec_decoder.h"
#include "brisel-sdk/fec/brisel_fec_sequence_deducer.h"

struct bsx_pcb;

namespace brisel {

namespace bsx {
struct FecHeaderView;
}

// Results of bsx_fec_input besides the engine's own: kFecShortDatagram,
// kFecWrongMagic, kFecHeaderLenError, kFecRepairConsumed (brisel_errors.h).

class FecHandler {
public:
    // Hands one datagram to the engine: bsx_input, unless a test replaces it.
    using EngineInput = int (*)(bsx_pcb* engine, const uint8_t* datagram, int length);

    // Groups further than this behind the highest group id seen are dropped.
    static constexpr uint32_t kGroupWindow = 20;
    // Group ids this far or further ahead of the highest seen are not
    // believed: more groups than a receive window of 300000 bytes holds in
    // groups of one 1300-byte segment each cannot be in flight at once.
    static constexpr uint32_t kMaxGroupAdvance = 256;
    // Segments in a row outside the window that move the window to them.
    static constexpr int kReanchorSegments = 8;
    // Size of the buffer rebuilt segments are laid out in (header + symbol).
    static constexpr int kRebuildBufferSize = 1500;

    // Makes sure the process-wide wrapper pool has been given 30 1500-byte
    // wrappers for each handler alive at once (so for this one too).
    explicit FecHandler(bsx_pcb* engine = nullptr);
    ~FecHandler();
    FecHandler(const FecHandler&) = delete;
    FecHandler& operator=(const FecHandler&) = delete;

    void setEngine(bsx_pcb* engine) { m_engine = engine; }
    bsx_pcb* engine() const { return m_engine; }
    // Test seam; `input` must not be null.
    void setEngineInput(EngineInput input) { m_engineInput = input; }
    EngineInput engineInput() const { return m_engineInput; }

    // One FEC-marked segment with payload (header as read by the FEC walk,
    // with hasFec set). Collects its symbol and, when this completes the
    // group, injects the rebuilt data segments into the handler's engine.
    void handleFec(const bsx::FecHeaderView& header, const uint8_t* payload);

    // Acknowledgement number of the last datagram that went the ordinary way;
    // rebuilt segments carry it.
    uint32_t lastAck() const { return m_lastAck; }
    void setLastAck(uint32_t ack) { m_lastAck = ack; }
    uint32_t highestGroupId() const { return m_highestGroupId; }
    size_t decoderCount() const { return m_decoders.size(); }
    size_t deducerCount() const { return m_deducers.size(); }
    // Data segments rebuilt and handed to the engine so far.
    uint64_t rebuiltSegments() const { return m_rebuilt; }
    // Why bsx_fec_input refused a datagram.
    enum Malformed { kMalformedShort, kMalformedMagic, kMalformedHeaderLength, kMalformedKinds };
    // Datagrams bsx_fec_input refused, of every kind.
    uint64_t malformedDatagrams() const;
    // FEC-marked segments kept out of their group (geometry, index or length).
    uint64_t refusedSegments() const { return m_refused; }
    // FEC-marked segments whose group id lay kMaxGroupAdvance or more ahead
    // of the highest seen (dropped, not adopted).
    uint64_t farAheadSegments() const { return m_farAhead; }
    // Times the window moved to a run of segments outside it.
    uint64_t reanchors() const { return m_reanchors; }
    // Counts one datagram refused by bsx_fec_input; true when its log line
    // is due (this kind's count is a power of two).
    bool countMalformed(Malformed kind);

private:
    void rebuild(BriselFecDecoder& decoder, const BriselFecSequenceDeducer& deducer);
    // The segment's k, n, symbol size, index and payload length agree with
    // its group.
    static bool fitsGroup(const BriselFecDecoder& decoder, const bsx::FecHeaderView& header);
    // groupId lies within the window around `highest`.
    static bool inWindow(uint32_t groupId, uint32_t highest);
    // Whether a segment of this group may do FEC work; moves the window when
    // a run of segments outside it calls for that.
    bool admitGroupId(uint32_t groupId);
    void eraseStaleGroups();
    // Erases the decoders and deducers outside the window (after it moved).
    void eraseOutsideWindow();

    bsx_pcb* m_engine;
    EngineInput m_engineInput;
    uint32_t m_lastAck = 0;
    bool m_anyGroupSeen = false;  // the first FEC-marked segment sets the window
    uint32_t m_highestGroupId = 0;
    // The segments in a row outside the window, and the highest id among them.
    int m_outsideRun = 0;
    uint32_t m_outsideRunHighest = 0;
    std::shared_ptr<DataWrapper> m_buffer;  // kRebuildBufferSize bytes
    std::map<uint32_t, std::shared_ptr<BriselFecDecoder>> m_decoders;
    std::map<uint32_t, std::shared_ptr<BriselFecSequenceDeducer>> m_deducers;
    uint64_t m_rebuilt = 0;
    uint64_t m_malformed[kMalformedKinds] = {};
    uint64_t m_refused = 0;
    uint64_t m_farAhead = 0;
    uint64_t m_reanchors = 0;
};

}  // namespace brisel

// The FEC input of a BSX connection: reads the FEC option of `datagram`
// (length bytes) and passes it on to `engine` (the handler's engine).
//
// Result:
//   - the engine's input result, for every datagram that reaches the engine
//     whole (plain segments, and data segments after their FEC work);
//   - kFecRepairConsumed (-3003) for a FEC repair segment. This is NOT an
//     error: the repair symbol was taken by this layer and its header was
//     given to the engine (which counts it and takes its sent total); the
//     symbol may have completed a group whose rebuilt segments are now in the
//     engine. The caller treats -3003 like a successful input (flush, deliver
//     what the engine has ready);
//   - kFecWrongMagic (-3001) and kFecHeaderLenError (-3002): the datagram is
//     malformed and was dropped (counted in malformedDatagrams); anyone who
//     can reach the port can send one, so it is no reason to close;
//   - kFecShortDatagram (-1): no handler, engine or datagram, or the datagram
//     is shorter than 14 bytes or than its own header length, or its header
//     length is below 14 (the engine's own code for such a datagram); nothing
//     was read past its end, and a datagram was counted as malformed. Like
//     the engine's -1, not a reason to close.
int bsx_fec_input(brisel::FecHandler* handler, bsx_pcb* engine, const uint8_t* datagram, int length);
