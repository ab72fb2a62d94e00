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
// segment; a later segment of the group that disagrees, or whose index does
// not fit its kind (data below k, repair from k to n - 1), takes no part in
// the group and is counted.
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
    // FEC-marked segments kept out of their group (geometry or index).
    uint64_t refusedSegments() const { return m_refused; }
    // Counts one datagram refused by bsx_fec_input; true when its log line
    // is due (this kind's count is a power of two).
    bool countMalformed(Malformed kind);

private:
    void rebuild(BriselFecDecoder& decoder, const BriselFecSequenceDeducer& deducer);
    // The segment's k, n, symbol size and index agree with its group.
    static bool fitsGroup(const BriselFecDecoder& decoder, const bsx::FecHeaderView& header);
    void eraseStaleGroups();

    bsx_pcb* m_engine;
    EngineInput m_engineInput;
    uint32_t m_lastAck = 0;
    uint32_t m_highestGroupId = 0;
    std::shared_ptr<DataWrapper> m_buffer;  // kRebuildBufferSize bytes
    std::map<uint32_t, std::shared_ptr<BriselFecDecoder>> m_decoders;
    std::map<uint32_t, std::shared_ptr<BriselFecSequenceDeducer>> m_deducers;
    uint64_t m_rebuilt = 0;
    uint64_t m_malformed[kMalformedKinds] = {};
    uint64_t m_refused = 0;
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
