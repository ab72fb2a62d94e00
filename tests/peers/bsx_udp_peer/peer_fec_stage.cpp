/*
 * Adds forward error correction to a stream of finished segments. send() passes through what it
 * can't or needn't protect; a new full-size data segment gets a FEC option and its payload is kept
 * as a symbol. When k symbols are held, emitRepairs() encodes n - k repair segments from them and
 * opens the next group. m_symbols, m_groupId and m_nextSeq carry the state between calls, so
 * segments must be handed in the order they are sent.
 */
#include "tests/peers/bsx_udp_peer/peer_fec_stage.h"

#include <stdexcept>

#include "brisel-sdk/common/byte_order.h"
#include "tests/peers/fec_sender/fec_sender.h"

namespace bsxpeer {

namespace {

constexpr size_t kHeaderSize = 14;
constexpr size_t kFecOptionLength = 16;
constexpr uint8_t kFlagRst = 1, kFlagFin = 2, kFlagSyn = 8;

// Compares across the 32-bit wrap: 0xFFFFFFF0 is before 0x10, because the difference is -32 when
// read as signed.
bool seqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

uint32_t readUint32(const uint8_t* p) {
    uint32_t v = 0;
    brisel::getUint32(p, &v);
    return v;
}

uint16_t readUint16(const uint8_t* p) {
    uint16_t v = 0;
    brisel::getUint16(p, &v);
    return v;
}

}  // namespace

PeerFecStage::PeerFecStage(int k, int n, int symbolSize, Output output)
    : m_k(k), m_n(n), m_symbolSize(symbolSize), m_output(std::move(output)), m_encoder(k, n) {
    if (k < 1 || n <= k || n > 256 || symbolSize < 1 || symbolSize > 2047)
        throw std::invalid_argument("bad FEC stage parameters");
}

void PeerFecStage::send(const uint8_t* data, size_t length) {
    if (length < kHeaderSize || data[3] < kHeaderSize || data[3] > length) {
        m_output(data, length);
        return;
    }
    const size_t headerLength = data[3];
    const size_t payload = length - headerLength;
    const uint32_t seq = readUint32(data + 4);
    const bool control = (data[2] & (kFlagRst | kFlagFin | kFlagSyn)) != 0;
    // Only new data joins a group. After 500 bytes at sequence 1000, m_nextSeq is 1500: a repeat
    // of 1000 goes out unprotected, while 1500 counts as new.
    const bool first = !m_started || !seqBefore(seq, m_nextSeq);
    if (control || payload == 0 || !first) {
        m_output(data, length);
        return;
    }
    m_started = true;
    m_nextSeq = seq + static_cast<uint32_t>(payload);
    // The header length has to fit in one byte with the option added: 239 + 16 = 255 still passes,
    // 240 + 16 does not.
    if (payload != static_cast<size_t>(m_symbolSize) || headerLength + kFecOptionLength > 255) {
        // Cannot join a group of full-size symbols: the open group ends
        // unprotected.
        if (!m_symbols.empty()) {
            m_symbols.clear();
            // A new id keeps later symbols apart from those already sent under the abandoned
            // group.
            ++m_groupId;
        }
        m_output(data, length);
        return;
    }

    fecpeer::FecFields fec;
    fec.index = static_cast<uint16_t>(m_symbols.size());
    fec.k = static_cast<uint16_t>(m_k);
    fec.n = static_cast<uint16_t>(m_n);
    fec.groupId = m_groupId;
    fec.lastLength = static_cast<uint16_t>(m_symbolSize);
    fec.symbolSize = static_cast<uint16_t>(m_symbolSize);

    // The option goes right after the fixed header, ahead of the others.
    std::vector<uint8_t> out(length + kFecOptionLength);
    std::copy(data, data + kHeaderSize, out.begin());
    out[3] = static_cast<uint8_t>(headerLength + kFecOptionLength);
    // The 16 bytes are kind, length, three 16-bit fields, the 32-bit group id and a 32-bit packed
    // word.
    uint8_t* option = out.data() + kHeaderSize;
    option[0] = 44;
    option[1] = kFecOptionLength;
    brisel::putUint16(option + 2, fec.index);
    brisel::putUint16(option + 4, fec.k);
    brisel::putUint16(option + 6, fec.n);
    brisel::putUint32(option + 8, fec.groupId);
    const uint32_t word = fecpeer::packWord(fec);
    // The packed word is written lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) option[12 + i] = static_cast<uint8_t>(word >> (8 * i));
    std::copy(data + kHeaderSize, data + length, out.begin() + kHeaderSize + kFecOptionLength);

    // The symbol is the payload without any header, so the repairs don't cover header fields.
    m_symbols.emplace_back(data + headerLength, data + length);
    ++m_protected;
    m_output(out.data(), out.size());
    if (static_cast<int>(m_symbols.size()) == m_k) emitRepairs(readUint16(data + 12));
}

void PeerFecStage::emitRepairs(uint16_t window) {
    // Repair indices follow the data indices: with k = 4 and n = 6, data uses 0 to 3 and repairs
    // use 4 and 5. All carry the window of the segment that completed the group.
    for (int i = m_k; i < m_n; ++i) {
        fecpeer::SegmentFields spec;
        spec.window = window;
        spec.fec.index = static_cast<uint16_t>(i);
        spec.fec.k = static_cast<uint16_t>(m_k);
        spec.fec.n = static_cast<uint16_t>(m_n);
        spec.fec.groupId = m_groupId;
        spec.fec.redundant = true;
        spec.fec.lastLength = static_cast<uint16_t>(m_symbolSize);
        spec.fec.symbolSize = static_cast<uint16_t>(m_symbolSize);
        spec.sentTotal = ++m_sentTotal;
        const std::vector<uint8_t> symbol = m_encoder.encode(m_symbols, i);
        const std::vector<uint8_t> datagram = fecpeer::buildSegment(spec, symbol.data(), symbol.size());
        ++m_repairs;
        m_output(datagram.data(), datagram.size());
    }
    m_symbols.clear();
    ++m_groupId;
}

}  // namespace bsxpeer
