#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/peers/fec_sender/fec_test_encoder.h"

// Forward error correction on a passive BSX peer's outgoing datagrams, the way
// a FEC-sending server protects its stream: first transmissions of full-size
// data segments are numbered into groups of k (a kind-44 option is added to
// their header), and after each group's k-th segment n - k repair segments
// follow, computed over the group's payloads. Retransmissions, control
// segments and short data segments pass unchanged; a short segment ends the
// group it would have joined without repairs (every group announces full-size
// symbols, so its last length is known from its first segment).
//
// Not thread-safe; owned by one peer and called from its thread.
namespace bsxpeer {

class PeerFecStage {
public:
    using Output = std::function<void(const uint8_t* data, size_t length)>;

    // 1 <= k < n <= 256; symbolSize is the peer's segment size (1..2047).
    PeerFecStage(int k, int n, int symbolSize, Output output);

    // One datagram the peer sends.
    void send(const uint8_t* data, size_t length);

    uint64_t protectedSegments() const { return m_protected; }
    uint64_t repairSegments() const { return m_repairs; }
    uint32_t groupsCompleted() const { return m_groupId - 1; }

private:
    void emitRepairs(uint16_t window);

    int m_k;
    int m_n;
    int m_symbolSize;
    Output m_output;
    fecpeer::FecTestEncoder m_encoder;
    bool m_started = false;
    uint32_t m_nextSeq = 0;  // sequence after the last first transmission
    uint32_t m_groupId = 1;
    std::vector<std::vector<uint8_t>> m_symbols;  // payloads of the open group
    uint32_t m_sentTotal = 0;
    uint64_t m_protected = 0;
    uint64_t m_repairs = 0;
};

}  // namespace bsxpeer
