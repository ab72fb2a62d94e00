/*
 * Groups first transmissions of data segments and adds erasure-code repairs to them on the way to
 * the output callback. send() sorts each datagram: it passes at once, ends the open group, or is
 * copied into m_held. flush() releases a lone segment as it was or lets emitGroup() write the
 * numbered segments followed by their repairs. The output callback must not call send() or flush()
 * on the same stage, because emitGroup() is still reading m_held.
 */
#include "tests/peers/fec_sender/peer_fec_stage.h"

#include <stdexcept>

#include "brisel-sdk/common/byte_order.h"
#include "tests/peers/fec_sender/fec_sender.h"

namespace fecpeer {

namespace {

constexpr size_t kHeaderSize = 14;
constexpr size_t kFecOptionLength = 16;
constexpr uint8_t kFlagRst = 1, kFlagFin = 2, kFlagSyn = 8;

// The signed difference gives an order that survives wraparound: 0xFFFFFFF0 is before 0x10, the
// difference being -32.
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
    : m_k(k), m_n(n), m_symbolSize(symbolSize), m_output(std::move(output)) {
    if (k < 1 || n <= k || n > 256 || symbolSize < 1 || symbolSize > 2047)
        throw std::invalid_argument("bad FEC stage parameters");
}

const FecTestEncoder& PeerFecStage::encoder(int k) {
    // Encoders are kept because constructing one inverts a k x k matrix. The number of repairs is
    // the same for each group, so k alone determines n and can serve as the key.
    auto it = m_encoders.find(k);
    if (it == m_encoders.end()) it = m_encoders.emplace(k, FecTestEncoder(k, k + m_n - m_k)).first;
    return it->second;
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
    // A segment starting at or past the highest end so far counts as new, even after a gap; one
    // starting earlier is taken for a retransmission.
    const bool first = !m_started || !seqBefore(seq, m_nextSeq);
    if (control) {
        // A FIN or RST must not overtake the data before it.
        flush();
        m_output(data, length);
        return;
    }
    // These overtake the segments still held and leave the open group as it is.
    if (payload == 0 || !first) {
        m_output(data, length);
        return;
    }
    m_started = true;
    m_nextSeq = seq + static_cast<uint32_t>(payload);
    // The header length is a single byte: 239 + 16 = 255 still fits, 240 + 16 does not. m_nextSeq
    // has already moved on, so the same segment sent again counts as a retransmission.
    if (payload > static_cast<size_t>(m_symbolSize) || headerLength + kFecOptionLength > 255) {
        flush();
        m_output(data, length);
        return;
    }
    m_held.push_back(Held{std::vector<uint8_t>(data, data + length), headerLength});
    // A short segment closes its group at once, so only the last symbol of a group can need
    // padding.
    if (payload < static_cast<size_t>(m_symbolSize) || static_cast<int>(m_held.size()) == m_k) flush();
}

void PeerFecStage::flush() {
    if (m_held.empty()) return;
    if (m_held.size() == 1) {
        m_output(m_held[0].datagram.data(), m_held[0].datagram.size());
        m_held.clear();
        return;
    }
    emitGroup();
}

void PeerFecStage::emitGroup() {
    const int k = static_cast<int>(m_held.size());
    // A shorter group keeps the full number of repairs: with m_k = 10 and m_n = 14, three held
    // segments give k = 3 and n = 7.
    const int n = k + m_n - m_k;
    const Held& last = m_held.back();
    const size_t lastLength = last.datagram.size() - last.headerLength;

    FecFields fec;
    fec.k = static_cast<uint16_t>(k);
    fec.n = static_cast<uint16_t>(n);
    fec.groupId = m_groupId;
    fec.lastLength = static_cast<uint16_t>(lastLength);
    fec.symbolSize = static_cast<uint16_t>(m_symbolSize);

    // Every symbol is symbolSize bytes; the last one is zero-padded.
    std::vector<std::vector<uint8_t>> symbols;
    for (int i = 0; i < k; ++i) {
        const Held& h = m_held[static_cast<size_t>(i)];
        symbols.emplace_back(h.datagram.begin() + static_cast<long>(h.headerLength), h.datagram.end());
        symbols.back().resize(static_cast<size_t>(m_symbolSize), 0);

        // The option goes right after the fixed header, ahead of the others.
        fec.index = static_cast<uint16_t>(i);
        const size_t length = h.datagram.size();
        std::vector<uint8_t> out(length + kFecOptionLength);
        std::copy(h.datagram.begin(), h.datagram.begin() + kHeaderSize, out.begin());
        out[3] = static_cast<uint8_t>(h.headerLength + kFecOptionLength);
        uint8_t* option = out.data() + kHeaderSize;
        option[0] = 44;
        option[1] = kFecOptionLength;
        brisel::putUint16(option + 2, fec.index);
        brisel::putUint16(option + 4, fec.k);
        brisel::putUint16(option + 6, fec.n);
        brisel::putUint32(option + 8, fec.groupId);
        const uint32_t word = packWord(fec);
        // Lowest byte first: 0x11223344 is written as 44 33 22 11.
        for (int b = 0; b < 4; ++b) option[12 + b] = static_cast<uint8_t>(word >> (8 * b));
        std::copy(h.datagram.begin() + kHeaderSize, h.datagram.end(),
                  out.begin() + kHeaderSize + kFecOptionLength);
        ++m_protected;
        m_output(out.data(), out.size());
    }

    const FecTestEncoder& code = encoder(k);
    const uint16_t window = readUint16(last.datagram.data() + 12);
    for (int i = k; i < n; ++i) {
        const std::vector<uint8_t> datagram = buildRepairSegment(code, symbols, fec, i, window, ++m_sentTotal);
        ++m_repairs;
        m_output(datagram.data(), datagram.size());
    }
    m_held.clear();
    ++m_groupId;
}

}  // namespace fecpeer
