#pragma once

// Frames of the test protocol: a 6-byte header (u16 message type, u32
// payload length, both big-endian) and the payload, one protobuf message.
//
// TestFrameReader joins the bytes of WebSocket messages into one stream and
// takes whole frames from its front. It holds at most one unfinished frame:
// a header announcing more than kMaxTestFramePayloadBytes fails the stream
// at once, so a peer can never make it buffer gigabytes.
//
// Threads: a reader belongs to one thread; the free functions any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cg::client::test {

constexpr size_t kTestFrameHeaderBytes = 6;
// Far above any message of the protocol (the largest is a few hundred bytes).
constexpr uint32_t kMaxTestFramePayloadBytes = 16u * 1024 * 1024;

// The frame of `type` around `payload`.
std::string buildTestFrame(uint16_t type, const std::string& payload);

struct TestFrame {
    uint16_t type = 0;
    std::string payload;
};

class TestFrameReader {
public:
    enum class Result {
        kOk,        // every whole frame so far is in `frames`
        kTooLarge,  // a header announced a payload above the cap; the reader is failed
    };

    // Appends the bytes and moves each finished frame, in order, to the end
    // of `frames`. After kTooLarge every later call does nothing and returns
    // kTooLarge; nothing of the refused frame is kept.
    Result append(const void* data, size_t length, std::vector<TestFrame>& frames);
    // Forgets buffered bytes and a failure (a new connection).
    void reset();

    size_t buffered() const { return m_buffer.size(); }
    bool failed() const { return m_failed; }
    // The length the refused header announced.
    uint32_t refusedLength() const { return m_refusedLength; }

private:
    std::string m_buffer;  // bytes not yet taken as frames: one partial frame at most
    bool m_failed = false;
    uint32_t m_refusedLength = 0;
};

}  // namespace cg::client::test
