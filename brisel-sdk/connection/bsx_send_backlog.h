#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct bsx_pcb;

namespace brisel {

// The bytes a BSX connection has taken that its engine's send memory cannot
// hold yet. They wait here in the order they were given and move into the
// engine as acknowledgements free its memory (push), so a full send memory
// neither cuts nor reorders a caller's stream, and a short stall (a lost tail
// waiting for its retransmission, an input/output thread that ran a run of
// sends before the acknowledgements that were already waiting) does not end
// the connection. Only the engine's own time-outs do.
//
// Bounded: take refuses a write whole (kConnErrSendQueueFull, nothing taken)
// when the bytes waiting and the write together would pass kRoomBytes +
// kReserveBytes. Callers plan with roomBytes() (kRoomBytes less what waits);
// the reserve beyond it is for what a protocol above sends beside a frame it
// planned (the frame's header, acknowledgements, keep-alives), so that a
// frame planned against the room is never refused halfway.
//
// Threads: take, push and clear run on the engine's thread (input/output);
// waitingBytes and roomBytes may be read on any thread (a moment's figure).
class BsxSendBacklog {
public:
    // About a second of a 3.75 MiB/s stream, beside the engine's 512000 bytes.
    static constexpr int64_t kRoomBytes = 4 * 1024 * 1024;
    static constexpr int64_t kReserveBytes = 64 * 1024;

    BsxSendBacklog() = default;
    BsxSendBacklog(const BsxSendBacklog&) = delete;
    BsxSendBacklog& operator=(const BsxSendBacklog&) = delete;

    // Takes all of data (length >= 1) or nothing: behind what already waits,
    // else into the engine as far as its send memory holds it, the rest
    // waiting. Returns length, kConnErrSendQueueFull, or a negative result
    // of the engine's send (it refuses a connection that is not established).
    int take(bsx_pcb* engine, const uint8_t* data, int length);
    // Moves waiting bytes into the engine while it is established and its
    // send memory holds them. Returns the bytes moved.
    int64_t push(bsx_pcb* engine);
    // Drops what waits (the connection has ended).
    void clear();

    int64_t waitingBytes() const { return m_waitingBytes.load(std::memory_order_relaxed); }
    int64_t roomBytes() const;

private:
    std::deque<std::vector<uint8_t>> m_chunks;  // oldest first
    size_t m_frontOffset = 0;                   // bytes of the oldest chunk already in the engine
    std::atomic<int64_t> m_waitingBytes{0};
};

}  // namespace brisel
