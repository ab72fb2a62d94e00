/*
 * Cuts a byte stream into groups of equal symbols and turns each group into datagrams: first the
 * data segments, then the repair segments computed from them. Bytes collect in a pending buffer;
 * send() emits whole groups, and flush() emits the remainder as one smaller group. Both go through
 * emitGroup, which advances the sequence number, the group id and the count of segments sent. That
 * count is shared with retransmission(), so the order of calls shows in the headers.
 */
#include "tests/peers/fec_sender/fec_sender.h"

#include <algorithm>
#include <stdexcept>

#include "brisel-sdk/common/byte_order.h"
#include "tests/peers/fec_sender/fec_test_encoder.h"

namespace fecpeer {

// Bit 9 is the repair flag, bits 10 to 20 hold the last symbol's length and bits 21 to 31 the
// symbol size. A repair segment with lengths 100 and 1000 gives 512 + 102400 + 2097152000 =
// 2097254912.
uint32_t packWord(const FecFields& f) {
    return (f.redundant ? 1u << 9 : 0u) | ((f.lastLength & 0x7FFu) << 10) | ((f.symbolSize & 0x7FFu) << 21);
}

std::vector<uint8_t> buildSegment(const SegmentFields& seg, const uint8_t* payload, size_t length) {
    // The fixed header takes 14 bytes and the options up to 25 more, 39 in all. The sum must match
    // what is written below, since it goes into byte 3 and sets where the payload starts.
    size_t headerLength =
        14 + (seg.withFec ? 16 : 0) + (seg.transmissionCount >= 0 ? 3 : 0) + (seg.withSentTotal ? 6 : 0);
    std::vector<uint8_t> out(headerLength + length, 0);
    uint8_t* p = out.data();
    brisel::putUint16(p, 0x6C6F);
    p[2] = seg.flags;
    p[3] = static_cast<uint8_t>(headerLength);
    brisel::putUint32(p + 4, seg.seq);
    brisel::putUint32(p + 8, seg.ack);
    brisel::putUint16(p + 12, seg.window);
    p += 14;
    if (seg.withFec) {
        // Each option starts with its number and its length, and the length includes these two
        // bytes: 2 + 2 + 2 + 2 + 4 + 4 = 16 here.
        p[0] = 44;
        p[1] = 16;
        brisel::putUint16(p + 2, seg.fec.index);
        brisel::putUint16(p + 4, seg.fec.k);
        brisel::putUint16(p + 6, seg.fec.n);
        brisel::putUint32(p + 8, seg.fec.groupId);
        const uint32_t w = packWord(seg.fec);
        // This word is stored lowest byte first, by hand, and not through putUint32 like the group
        // id.
        p[12] = static_cast<uint8_t>(w);
        p[13] = static_cast<uint8_t>(w >> 8);
        p[14] = static_cast<uint8_t>(w >> 16);
        p[15] = static_cast<uint8_t>(w >> 24);
        p += 16;
    }
    // A negative count leaves the option out; zero still writes it.
    if (seg.transmissionCount >= 0) {
        p[0] = 41;
        p[1] = 3;
        p[2] = static_cast<uint8_t>(seg.transmissionCount);
        p += 3;
    }
    if (seg.withSentTotal) {
        p[0] = 51;
        p[1] = 6;
        brisel::putUint32(p + 2, seg.sentTotal);
        p += 6;
    }
    if (length > 0) std::copy(payload, payload + length, p);
    return out;
}

std::vector<uint8_t> buildRepairSegment(const FecTestEncoder& code,
                                        const std::vector<std::vector<uint8_t>>& symbols, FecFields fec,
                                        int index, uint16_t window, uint32_t sentTotal) {
    // Sequence and acknowledgement numbers keep their defaults, as a repair segment carries no
    // bytes of the stream itself.
    SegmentFields spec;
    spec.window = window;
    spec.fec = fec;
    spec.fec.index = static_cast<uint16_t>(index);
    spec.fec.redundant = true;
    spec.sentTotal = sentTotal;
    const std::vector<uint8_t> symbol = code.encode(symbols, index);
    return buildSegment(spec, symbol.data(), symbol.size());
}

FecSender::FecSender(int k, int n, int symbolSize, uint32_t firstSeq, uint32_t firstGroupId)
    : m_k(k), m_n(n), m_symbolSize(symbolSize), m_nextSeq(firstSeq), m_groupId(firstGroupId) {
    // Every full group needs at least one repair symbol, and 2047 is the largest size the 11 bits
    // in packWord can hold.
    if (k < 1 || n <= k || n > 256 || symbolSize < 1 || symbolSize > 2047)
        throw std::invalid_argument("bad FEC sender parameters");
}

std::vector<FecDatagram> FecSender::send(const uint8_t* data, size_t length) {
    m_pending.insert(m_pending.end(), data, data + length);
    std::vector<FecDatagram> out;
    const size_t groupBytes = static_cast<size_t>(m_k) * m_symbolSize;
    // With 4 symbols of 100 bytes a group is 400 bytes, so 950 bytes give two groups and leave 150
    // pending for the next send() or flush().
    while (m_pending.size() >= groupBytes) {
        std::vector<FecDatagram> g = emitGroup(m_k, m_n);
        out.insert(out.end(), g.begin(), g.end());
    }
    return out;
}

std::vector<FecDatagram> FecSender::flush() {
    if (m_pending.empty()) return {};
    // Rounds up, so 150 bytes at symbol size 100 make 2 symbols. The number of repair symbols
    // stays that of a full group.
    const int k = static_cast<int>((m_pending.size() + m_symbolSize - 1) / m_symbolSize);
    return emitGroup(k, std::min(256, k + (m_n - m_k)));
}

std::vector<FecDatagram> FecSender::emitGroup(int k, int n) {
    const size_t bytes = std::min(m_pending.size(), static_cast<size_t>(k) * m_symbolSize);
    // What remains after the k - 1 full symbols: 50 for 150 bytes in 2 symbols of 100, and the
    // whole symbol size in a full group.
    const uint16_t lastLength = static_cast<uint16_t>(bytes - static_cast<size_t>(k - 1) * m_symbolSize);
    // Symbols as the encoder sees them: the short last one zero padded.
    std::vector<std::vector<uint8_t>> symbols(k, std::vector<uint8_t>(m_symbolSize, 0));
    for (int i = 0; i < k; ++i) {
        const size_t from = static_cast<size_t>(i) * m_symbolSize;
        const size_t len = (i == k - 1) ? lastLength : m_symbolSize;
        std::copy(m_pending.begin() + from, m_pending.begin() + from + len, symbols[i].begin());
    }
    FecFields f;
    f.k = static_cast<uint16_t>(k);
    f.n = static_cast<uint16_t>(n);
    f.groupId = m_groupId;
    f.lastLength = lastLength;
    f.symbolSize = static_cast<uint16_t>(m_symbolSize);

    std::vector<FecDatagram> out;
    for (int i = 0; i < k; ++i) {
        SegmentFields s;
        s.seq = m_nextSeq;
        s.ack = m_ack;
        s.window = m_window;
        s.fec = f;
        s.fec.index = static_cast<uint16_t>(i);
        s.sentTotal = ++m_sentTotal;
        const size_t len = (i == k - 1) ? lastLength : m_symbolSize;
        FecDatagram d;
        // Only the real bytes are sent; the zero padding counts solely in the repair computation.
        d.bytes = buildSegment(s, symbols[i].data(), len);
        d.groupId = m_groupId;
        d.index = i;
        d.seq = m_nextSeq;
        d.payloadLength = len;
        out.push_back(std::move(d));
        // The sequence number counts payload bytes and wraps at 32 bits. Repair segments do not
        // advance it.
        m_nextSeq += static_cast<uint32_t>(len);
    }
    // Built anew for each group, because a flushed group can have a smaller k and n.
    FecTestEncoder enc(k, n);
    for (int i = k; i < n; ++i) {
        FecDatagram d;
        d.bytes = buildRepairSegment(enc, symbols, f, i, m_repairWindow, ++m_sentTotal);
        d.repair = true;
        d.groupId = m_groupId;
        d.index = i;
        d.payloadLength = symbols[0].size();  // a repair symbol is a whole symbol
        out.push_back(std::move(d));
    }
    // Dropped only now, after the symbols were copied out of the buffer.
    m_pending.erase(m_pending.begin(), m_pending.begin() + bytes);
    ++m_groupId;
    return out;
}

std::vector<uint8_t> FecSender::retransmission(const FecDatagram& original) {
    // Byte 3 holds the original's header length, so the payload can be lifted out without knowing
    // its options. Pass a data datagram: emitGroup sets no sequence number on repair ones. The new
    // header carries the current acknowledgement and window and no FEC option.
    const size_t headerLength = original.bytes[3];
    SegmentFields s;
    s.seq = original.seq;
    s.ack = m_ack;
    s.window = m_window;
    s.withFec = false;
    s.transmissionCount = 1;
    s.sentTotal = ++m_sentTotal;
    return buildSegment(s, original.bytes.data() + headerLength, original.bytes.size() - headerLength);
}

}  // namespace fecpeer
