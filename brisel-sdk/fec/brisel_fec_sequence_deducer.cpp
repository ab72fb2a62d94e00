/*
 * Computes a wrapping table of start sequences from one data segment; init must succeed before the
 * entries mean anything.
 */
#include "brisel-sdk/fec/brisel_fec_sequence_deducer.h"

namespace brisel {

bool BriselFecSequenceDeducer::init(uint32_t segmentStart, int index, int k, int n, int symbolSize,
                                    int lastLength) {
    m_valid = false;
    if (k < 1 || n <= k || n > 256 || index < 0 || index >= k || symbolSize < 0 || lastLength < 0)
        return false;
    m_starts.assign(n, 0);
    const uint32_t step = static_cast<uint32_t>(symbolSize);
    // For i below index the cast difference wraps, which subtracts: with segment start 3808, index
    // 2 and step 1404, entry 0 is 3808 - 2808 = 1000.
    for (int i = 0; i < k; ++i)
        m_starts[i] = segmentStart + step * static_cast<uint32_t>(i - index);  // wraps like sequence numbers
    m_dataEnd = m_starts[k - 1] + static_cast<uint32_t>(lastLength);
    m_starts[k] = m_dataEnd;
    for (int i = k + 1; i < n; ++i) m_starts[i] = m_starts[i - 1] + step;
    m_valid = true;
    return true;
}

uint32_t BriselFecSequenceDeducer::start(int index) const {
    if (index < 0 || index >= static_cast<int>(m_starts.size())) return 0;
    return m_starts[index];
}

}  // namespace brisel
