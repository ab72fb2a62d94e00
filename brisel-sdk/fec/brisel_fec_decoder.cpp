/*
 * Gathers the symbols of one group in arrival order and, at the k-th distinct one, solves for the
 * data symbols that did not come. init must succeed before input takes anything. After a
 * successful decode the caller reads missing() and symbol(), then calls finish, which drops the
 * buffers; later symbols find no storage and are ignored.
 */
#include "brisel-sdk/fec/brisel_fec_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "brisel-sdk/fec/fec_code.h"
#include "brisel-sdk/log/log.h"

namespace brisel {

BriselFecDecoder::~BriselFecDecoder() { releaseBuffers(); }

bool BriselFecDecoder::init(uint32_t groupId, int k, int n, int symbolSize, int lastLength) {
    m_groupId = groupId;
    m_k = k;
    m_n = n;
    m_symbolSize = symbolSize;
    m_lastLength = lastLength;
    // The work buffers and the rebuild buffer are sized for one segment; a
    // larger symbol (the wire field allows 2047) or a last length past the
    // symbol would be copied out of bounds.
    if (symbolSize < 1 || symbolSize > kMaxSymbolSize || lastLength < 0 || lastLength > symbolSize) {
        BRISEL_LOGW("fec group:%u refused, symbol size:%d last length:%d\n", groupId, symbolSize, lastLength);
        return false;
    }
    m_code = fec_code_new(k, n);
    if (m_code == nullptr) return false;
    // The trailing parentheses zero the block, which input relies on for the padding of short
    // symbols.
    m_storage.reset(new (std::nothrow) uint8_t[static_cast<size_t>(k) * symbolSize]());
    if (!m_storage) {
        fec_free(m_code);
        m_code = nullptr;
        return false;
    }
    m_indexes.assign(n, -1);
    m_slots.resize(k);
    for (int i = 0; i < k; ++i) m_slots[i] = m_storage.get() + static_cast<size_t>(i) * symbolSize;
    m_initialized = true;
    return true;
}

BriselFecDecoder::InputResult BriselFecDecoder::input(int index, const uint8_t* payload, int length) {
    if (!m_initialized || length < 0 || length > m_symbolSize || m_inputCount >= m_n || index < 0 ||
        index >= m_n) {
        BRISEL_LOGE("fec decoder input error parameter\n");
        return kInputRejected;
    }
    if (m_inputCount >= m_k || !m_storage) return kInputIgnored;
    // A repeated index must not count towards k, since decoding needs k distinct symbols.
    if (std::find(m_indexes.begin(), m_indexes.begin() + m_inputCount, index) !=
        m_indexes.begin() + m_inputCount)
        return kInputIgnored;

    // With a symbol size of 1200, a 700-byte payload leaves the slot's last 500 bytes zero.
    if (length > 0) std::memcpy(m_slots[m_inputCount], payload, length);
    m_indexes[m_inputCount] = index;
    ++m_inputCount;
    if (m_inputCount < m_k) return kInputTaken;

    // With k = 4 and arrivals 0, 5, 2, 1, index 5 is a repair symbol, so missing becomes {3}.
    std::vector<bool> have(m_k, false);
    for (int i = 0; i < m_k; ++i)
        if (m_indexes[i] < m_k) have[m_indexes[i]] = true;
    std::vector<int> missing;
    for (int i = 0; i < m_k; ++i)
        if (!have[i]) missing.push_back(i);
    if (missing.empty()) {
        finish();
        return kInputCompleted;
    }
    // Decoding gets a copy, so m_indexes keeps the arrival order.
    std::vector<int> work(m_indexes.begin(), m_indexes.begin() + m_k);
    const int rc = fec_code_decode(m_code, m_slots.data(), work.data(), m_symbolSize);
    if (rc != 0) {
        // Only a failed allocation gets here (the indexes are distinct and
        // below n): nothing is rebuilt rather than handing on repair bytes.
        BRISEL_LOGE("fec decode failed, group:%u, ret:%d\n", m_groupId, rc);
        return kInputCompleted;
    }
    m_decoded = true;
    m_missing = std::move(missing);
    return kInputCompleted;
}

const uint8_t* BriselFecDecoder::symbol(int dataIndex) const {
    // Until decoding succeeds the slots are in arrival order, so m_slots[dataIndex] could be
    // another symbol.
    if (!m_decoded || !m_storage || dataIndex < 0 || dataIndex >= m_k) return nullptr;
    return m_slots[dataIndex];
}

void BriselFecDecoder::finish() {
    m_missing.clear();
    m_finished = true;
    releaseBuffers();
}

// Safe to repeat, as finish and then the destructor do: the code pointer is nulled once freed.
void BriselFecDecoder::releaseBuffers() {
    m_storage.reset();
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_decoded = false;
    if (m_code != nullptr) {
        fec_free(m_code);
        m_code = nullptr;
    }
}

}  // namespace brisel
