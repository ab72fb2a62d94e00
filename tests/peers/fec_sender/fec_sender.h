#pragma once

// The sending side of BSX forward error correction, as a peer's test double:
// cuts a byte stream into data segments of one symbol each, numbers them into
// groups of k, and after each group sends n - k repair segments computed with
// FecTestEncoder. Datagrams are laid out byte by byte from the wire format
// (header, FEC option 44, sent-total option 51), independently of the
// library's segment writers.
//
// Not thread-safe; one sender per simulated peer.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fecpeer {

// Fields of a FEC option as a sender writes them.
struct FecFields {
    uint16_t index = 0;
    uint16_t k = 0;
    uint16_t n = 0;
    uint32_t groupId = 0;
    bool redundant = false;
    uint16_t lastLength = 0;  // low 11 bits go on the wire
    uint16_t symbolSize = 0;  // low 11 bits go on the wire
};

// Little-endian packed word: bit 9 redundant, 10-20 last length, 21-31 symbol size.
uint32_t packWord(const FecFields& f);

struct SegmentFields {
    uint8_t flags = 4;  // ACK
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint16_t window = 0;
    bool withFec = true;
    FecFields fec;
    bool withSentTotal = true;
    uint32_t sentTotal = 0;
    // Transmission-count option (retransmissions): -1 for none.
    int transmissionCount = -1;
};

// One BSX datagram: header, the options of `seg` in wire order, payload.
std::vector<uint8_t> buildSegment(const SegmentFields& seg, const uint8_t* payload, size_t length);

class FecTestEncoder;

// The repair datagram `index` (k <= index < n) of the group whose data
// symbols (each fec.symbolSize bytes) are `symbols`: `fec` with that index,
// marked redundant.
std::vector<uint8_t> buildRepairSegment(const FecTestEncoder& code,
                                        const std::vector<std::vector<uint8_t>>& symbols, FecFields fec,
                                        int index, uint16_t window, uint32_t sentTotal);

struct FecDatagram {
    std::vector<uint8_t> bytes;
    bool repair = false;
    uint32_t groupId = 0;
    int index = 0;
    uint32_t seq = 0;          // data segments: first payload byte
    size_t payloadLength = 0;  // bytes after the header
};

class FecSender {
public:
    // 1 <= k < n <= 256; symbolSize 1..2047 (the segment size).
    FecSender(int k, int n, int symbolSize, uint32_t firstSeq, uint32_t firstGroupId = 1);

    void setAck(uint32_t ack) { m_ack = ack; }
    void setWindow(uint16_t scaledWindow, uint16_t repairWindow) {
        m_window = scaledWindow;
        m_repairWindow = repairWindow;
    }

    // Appends stream bytes; returns the datagrams of every group completed
    // (its k data segments in order, then its repair segments).
    std::vector<FecDatagram> send(const uint8_t* data, size_t length);
    // Sends the bytes still held as a last, shorter group (k' data segments,
    // k' + n - k in all, at most 256), the last of them possibly short.
    std::vector<FecDatagram> flush();

    // The same data segment sent again as a retransmission: no FEC option,
    // a transmission-count option instead.
    std::vector<uint8_t> retransmission(const FecDatagram& original);

    uint32_t nextSeq() const { return m_nextSeq; }
    uint32_t nextGroupId() const { return m_groupId; }
    uint32_t sentTotal() const { return m_sentTotal; }

private:
    std::vector<FecDatagram> emitGroup(int k, int n);

    int m_k;
    int m_n;
    int m_symbolSize;
    uint32_t m_nextSeq;  // sequence of the first byte held in m_pending
    uint32_t m_groupId;
    uint32_t m_ack = 0;
    uint16_t m_window = 0xFFFF;
    uint16_t m_repairWindow = 0xFFFF;
    uint32_t m_sentTotal = 0;
    std::vector<uint8_t> m_pending;
};

}  // namespace fecpeer
