#pragma once

// Real video for the fake game server: the moving test pattern (H.264 with
// OpenH264's encoder, HEVC with libx265), sent as video frames (type 1) with
// a full 192-byte header: codec, frame index, server stamps (pts = the
// frame's time on the server's clock in ms), picture size and frame type.
//
// The stream starts with its first frame: an encoding thread works ahead of
// the sending thread by at most one second of frames, so neither the caller
// nor the first frame waits for the whole clip to be encoded.
//
// A client that lost frames asks for an IDR (requestIdr, fed from the
// rate-control port): as a real server encoding live would, the streamer
// throws away what it encoded ahead and encodes the next frame to go out
// again, as an IDR, so the client's wait for a picture is a frame or two,
// not the clip's IDR interval.
//
// Threads: start returns at once and runs the stream on two threads of its
// own (encoding, sending); stop and the getters may be called from any
// thread.

#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/media/test_pattern.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace game_server {

// Codec byte of the video header.
constexpr uint8_t kMediaCodecH264 = 1;
constexpr uint8_t kMediaCodecHevc = 3;

// One video frame of the wire from an encoded access unit.
Bytes mediaVideoFrame(uint32_t index, const media::EncodedFrame& unit, uint8_t codec, int width, int height,
                      int64_t ptsMs);

struct MediaStreamConfig {
    uint8_t codec = kMediaCodecH264;
    int width = 320;
    int height = 192;
    int fps = 60;
    int frames = 100;
    int idrInterval = 0;  // 0: only the first frame
    int bitrateBps = 800000;
    bool paced = true;  // one frame every 1/fps s; else as fast as the server takes them
    uint32_t firstIndex = 0;
    // Called on the sending thread before frame i (0-based) goes out;
    // false stops the stream. Tests use it to keep the server a few frames
    // ahead of what the client has decoded, so a slow machine cannot turn
    // a functional test into an overload test.
    std::function<bool(int)> beforeFrame;
};

class MediaStreamer {
public:
    explicit MediaStreamer(FakeGameServer& server);
    ~MediaStreamer();
    MediaStreamer(const MediaStreamer&) = delete;
    MediaStreamer& operator=(const MediaStreamer&) = delete;

    // Opens the encoder and starts the stream. False when the encoder could
    // not open (or the stream was started before); a failure while encoding
    // ends the stream early and sets encodeFailed().
    bool start(const MediaStreamConfig& config);
    // Waits until the stream ended: every frame handed to the server, or
    // stopped, or cut short by an encoding failure.
    bool waitDone(int timeoutMs);
    void stop();
    // Any thread; the next frame sent is an IDR. Counted in idrsAnswered().
    void requestIdr();
    int idrsAnswered() const { return m_idrsAnswered.load(); }
    int sent() const { return m_sent.load(); }
    bool encodeFailed() const { return m_encodeFailed.load(); }

private:
    void encodeLoop();
    void sendLoop();

    FakeGameServer& m_server;
    MediaStreamConfig m_config;
    std::unique_ptr<media::TestPatternEncoder> m_encoder;
    std::thread m_encodeThread;
    std::thread m_sendThread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_encodeFailed{false};
    std::atomic<int> m_sent{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;               // queue, end of encoding, stop, done
    std::deque<std::pair<int, Bytes>> m_ready;  // (frame, wire) encoded, not yet sent; at most m_maxAhead
    int m_nextToSend = 0;                       // the frame the sender takes next
    bool m_restart = false;                     // requestIdr: encode again from m_nextToSend
    bool m_encoderGone = false;                 // the encoding thread failed and left
    std::atomic<int> m_idrsAnswered{0};
    size_t m_maxAhead = 1;
    bool m_encodeEnded = false;
    bool m_done = false;
};

}  // namespace game_server
