#pragma once

// Collects the symbols of one FEC group and rebuilds its missing data
// symbols once k symbols have arrived.
//
// One decoder per received group, owned by the FecHandler of one BSX
// connection and used only on that connection's thread.

#include <cstdint>
#include <memory>
#include <vector>

struct fec_code;

namespace brisel {

class BriselFecDecoder {
public:
    // Largest symbol a decoder accepts: a rebuilt segment (30-byte header plus
    // one symbol) must fit the 1500-byte rebuild buffer.
    static constexpr int kMaxSymbolSize = 1500 - 30;

    enum InputResult {
        kInputRejected = -1,  // bad parameters (logged)
        kInputIgnored = 0,    // group already complete, or index already taken
        kInputTaken = 1,      // stored; fewer than k symbols so far
        kInputCompleted = 2,  // stored as the k-th symbol; missing() and symbol() are ready
    };

    BriselFecDecoder() = default;
    ~BriselFecDecoder();
    BriselFecDecoder(const BriselFecDecoder&) = delete;
    BriselFecDecoder& operator=(const BriselFecDecoder&) = delete;

    // Prepares the group. Refused (the decoder stays uninitialised and every
    // input is rejected) when the code cannot be made (k, n outside
    // 1 <= k <= n <= 256), when symbolSize is not in 1..kMaxSymbolSize, when
    // lastLength exceeds symbolSize, or when the symbol buffers cannot be
    // allocated. Returns isInitialized().
    bool init(uint32_t groupId, int k, int n, int symbolSize, int lastLength);

    // Takes symbol `index` (0..n-1) of `length` bytes (at most the symbol
    // size; the rest of the symbol is zero). On the k-th symbol, works out the
    // missing data indexes and, when there are any, decodes them.
    InputResult input(int index, const uint8_t* payload, int length);

    // Data indexes (ascending) that were not received and have been rebuilt.
    // Empty before completion, when nothing was missing, or when decoding
    // failed (then nothing can be rebuilt).
    const std::vector<int>& missing() const { return m_missing; }
    // Data symbol `dataIndex` (symbolSize bytes) after completion with a
    // successful decode, until releaseBuffers(); null otherwise.
    const uint8_t* symbol(int dataIndex) const;

    // Frees the symbol buffers and the code (nothing more can be rebuilt).
    void releaseBuffers();
    // Marks the group done after its missing symbols were handed on, and
    // releases the buffers.
    void finish();

    bool isInitialized() const { return m_initialized; }
    bool isFinished() const { return m_finished; }
    uint32_t groupId() const { return m_groupId; }
    int k() const { return m_k; }
    int n() const { return m_n; }
    int symbolSize() const { return m_symbolSize; }
    int lastLength() const { return m_lastLength; }
    // Number of symbols taken so far (0..k).
    int inputCount() const { return m_inputCount; }

private:
    bool m_initialized = false;
    uint32_t m_groupId = 0;
    int m_k = 0;
    int m_n = 0;
    int m_symbolSize = 0;  // bytes
    int m_lastLength = 0;  // bytes of the group's last data segment
    fec_code* m_code = nullptr;
    // Indexes in arrival order; n entries, -1 when empty.
    std::vector<int> m_indexes;
    // k * symbolSize bytes, zero-filled; slot i is m_slots[i].
    std::unique_ptr<uint8_t[]> m_storage;
    // After a successful decode, m_slots[i] holds data symbol i.
    std::vector<uint8_t*> m_slots;
    int m_inputCount = 0;
    std::vector<int> m_missing;
    bool m_decoded = false;
    bool m_finished = false;
};

}  // namespace brisel
