#pragma once

// Start sequences of the segments of one FEC group, worked out from the first
// data segment received: every data segment but the last carries exactly one
// symbol of payload, so data index i starts at
//     segment start + symbol size * (i - segment index)   (modulo 2^32).
//
// Owned by the FecHandler of one BSX connection; used on its thread only.

#include <cstdint>
#include <vector>

namespace brisel {

class BriselFecSequenceDeducer {
public:
    // Fills the table from one data segment (index < k). Entries 0..k-1 are
    // the data starts, entry k the end of the group's data (start of index
    // k-1 plus lastLength), entries above k continue by symbolSize. Refused
    // (not valid) unless 1 <= k < n <= 256 and index < k.
    bool init(uint32_t segmentStart, int index, int k, int n, int symbolSize, int lastLength);

    bool isValid() const { return m_valid; }
    // Start sequence of entry `index` (0..n-1); 0 for an index outside the table.
    uint32_t start(int index) const;
    uint32_t dataEnd() const { return m_dataEnd; }

private:
    std::vector<uint32_t> m_starts;  // n entries
    uint32_t m_dataEnd = 0;
    bool m_valid = false;
};

}  // namespace brisel
