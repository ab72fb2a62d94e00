/*
 * Builds frames and cuts them back out of a byte stream. append keeps unfinished bytes in m_buffer
 * between calls, so a frame may arrive in any number of pieces. An oversized length sets m_failed,
 * and append then refuses all input until reset.
 */
#include "morvacommon/autotest/test_frames.h"

namespace cg::client::test {

namespace {

uint32_t readBe32(const unsigned char* p) {
    // Widened before shifting: a first byte of 0x80 or more would otherwise reach the sign bit of
    // int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

std::string buildTestFrame(uint16_t type, const std::string& payload) {
    const uint32_t length = static_cast<uint32_t>(payload.size());
    std::string frame;
    frame.reserve(kTestFrameHeaderBytes + payload.size());
    frame.push_back(static_cast<char>(type >> 8));
    frame.push_back(static_cast<char>(type & 0xff));
    // High byte first: length 300 goes out as 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
    frame += payload;
    return frame;
}

TestFrameReader::Result TestFrameReader::append(const void* data, size_t length,
                                                std::vector<TestFrame>& frames) {
    if (m_failed) return Result::kTooLarge;
    if (data != nullptr && length > 0) m_buffer.append(static_cast<const char*>(data), length);
    size_t offset = 0;
    while (m_buffer.size() - offset >= kTestFrameHeaderBytes) {
        const auto* header = reinterpret_cast<const unsigned char*>(m_buffer.data() + offset);
        const uint16_t type = static_cast<uint16_t>((header[0] << 8) | header[1]);
        const uint32_t payloadLength = readBe32(header + 2);
        if (payloadLength > kMaxTestFramePayloadBytes) {
            m_failed = true;
            m_refusedLength = payloadLength;
            m_buffer.clear();
            m_buffer.shrink_to_fit();
            return Result::kTooLarge;
        }
        // The loop condition keeps this subtraction from wrapping. A short payload waits with its
        // header, which is parsed again on the next call.
        if (m_buffer.size() - offset - kTestFrameHeaderBytes < payloadLength) break;
        TestFrame frame;
        frame.type = type;
        frame.payload.assign(m_buffer, offset + kTestFrameHeaderBytes, payloadLength);
        frames.push_back(std::move(frame));
        offset += kTestFrameHeaderBytes + payloadLength;
    }
    // Erased once for all frames taken, so the remaining bytes move only once.
    if (offset > 0) m_buffer.erase(0, offset);
    return Result::kOk;
}

void TestFrameReader::reset() {
    m_buffer.clear();
    m_failed = false;
    m_refusedLength = 0;
}

}  // namespace cg::client::test
