#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "tests/peers/fec_sender/fec_test_encoder.h"

// Forward error correction on a passive BSX peer's outgoing datagrams, the way
// a FEC-sending server protects its stream: first transmissions of data
// segments are numbered into groups (a kind-44 option is added to their
// header), and each group is followed by n - k repair segments computed over
// its payloads. A group holds k full-size segments, or fewer when a shorter
// segment ends it (as its last data segment, whose length the option
// carries) or the owner calls flush; such a group of k' segments announces
// k' and k' + n - k. Retransmissions, control segments and segments without
// payload pass at once and unchanged; a segment longer than the symbol size
// (or whose header cannot take the option) ends the open group and passes
// unchanged.
//
// The segments of the open group are held until it ends, so the owner calls
// flush whenever it has nothing more to send for now (at the end of each of
// its turns); a group of one segment goes out unprotected.
//
// Not thread-safe; owned by one peer and called from its thread.
namespace fecpeer {

class PeerFecStage {
public:
    using Output = std::function<void(const uint8_t* data, size_t length)>;

    // 1 <= k < n <= 256; symbolSize is the peer's segment size (1..2047).
    PeerFecStage(int k, int n, int symbolSize, Output output);

    // One datagram the peer sends.
    void send(const uint8_t* data, size_t length);
    // Ends the open group: its segments and repairs go out.
    void flush();

    uint64_t protectedSegments() const { return m_protected; }
    uint64_t repairSegments() const { return m_repairs; }
    uint32_t groupsCompleted() const { return m_groupId - 1; }

private:
    struct Held {
        std::vector<uint8_t> datagram;  // as the peer sent it
        size_t headerLength;
    };

    void emitGroup();
    const FecTestEncoder& encoder(int k);

    int m_k;
    int m_n;
    int m_symbolSize;
    Output m_output;
    std::map<int, FecTestEncoder> m_encoders;  // by the k of a group
    bool m_started = false;
    uint32_t m_nextSeq = 0;  // sequence after the last first transmission
    uint32_t m_groupId = 1;
    std::vector<Held> m_held;  // the open group, at most k segments
    uint32_t m_sentTotal = 0;
    uint64_t m_protected = 0;
    uint64_t m_repairs = 0;
};

}  // namespace fecpeer
