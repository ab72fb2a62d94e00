#include "tests/peers/game_server/media_streamer.h"

#include <algorithm>
#include <chrono>

namespace game_server {

Bytes mediaVideoFrame(uint32_t index, const media::EncodedFrame& unit, uint8_t codec, int width, int height,
                      int64_t ptsMs) {
    Bytes payload(192 + unit.data.size(), 0);
    putU16(payload, 0, 2);
    payload[3] = codec;
    putU32(payload, 4, index);
    // pts, ets, dts, sts: the server's stages, a millisecond apart.
    for (int i = 0; i < 4; ++i) {
        const uint64_t v = static_cast<uint64_t>(ptsMs + i);
        putU32(payload, 8 + 8 * i, static_cast<uint32_t>(v));
        putU32(payload, 12 + 8 * i, static_cast<uint32_t>(v >> 32));
    }
    putU16(payload, 40, static_cast<uint16_t>(width));
    putU16(payload, 42, static_cast<uint16_t>(height));
    payload[44] = unit.idr ? 1 : 2;
    putU32(payload, 48, static_cast<uint32_t>(unit.data.size()));
    putU32(payload, 52, static_cast<uint32_t>(ptsMs));  // pts_abs
    std::copy(unit.data.begin(), unit.data.end(), payload.begin() + 192);
    return frame(1, payload);
}

MediaStreamer::MediaStreamer(FakeGameServer& server) : m_server(server) {}

MediaStreamer::~MediaStreamer() { stop(); }

bool MediaStreamer::start(const MediaStreamConfig& config) {
    if (m_encoder || config.fps < 1 || config.frames < 0) return false;
    m_config = config;
    m_encoder =
        config.codec == kMediaCodecHevc
            ? media::makeHevcPatternEncoder(config.width, config.height, config.fps, config.bitrateBps)
            : media::makeH264PatternEncoder(config.width, config.height, config.fps, config.bitrateBps);
    if (!m_encoder) return false;
    m_maxAhead = static_cast<size_t>(std::max(config.fps, 8));
    m_encodeThread = std::thread(&MediaStreamer::encodeLoop, this);
    m_sendThread = std::thread(&MediaStreamer::sendLoop, this);
    return true;
}

void MediaStreamer::encodeLoop() {
    const int64_t frameMs = 1000 / m_config.fps;
    bool failed = false;
    bool forceIdr = false;
    int i = 0;
    for (;;) {
        if (i >= m_config.frames) {
            // Every frame is encoded, but until the last is sent an IDR
            // request may still ask for the rest again.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_encodeEnded = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return m_stopping.load() || m_restart || m_done; });
            if (m_stopping || m_done) return;
        } else {
            const bool idr =
                forceIdr || i == 0 || (m_config.idrInterval > 0 && i % m_config.idrInterval == 0);
            media::EncodedFrame unit;
            if (!m_encoder->encode(m_config.firstIndex + i, idr, &unit)) {
                failed = true;
                break;
            }
            Bytes wire = mediaVideoFrame(m_config.firstIndex + i, unit, m_config.codec, m_config.width,
                                         m_config.height, i * frameMs);
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stopping.load() || m_restart || m_ready.size() < m_maxAhead; });
            if (m_stopping) return;
            if (!m_restart) {
                forceIdr = false;
                m_ready.emplace_back(i, std::move(wire));
                m_cv.notify_all();
                ++i;
                continue;
            }
        }
        // What was encoded ahead (this frame too) was never sent: the
        // sender's next frame is encoded again, as an IDR.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_restart = false;
        m_encodeEnded = false;
        m_ready.clear();
        i = m_nextToSend;
        forceIdr = true;
        m_cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (failed) m_encodeFailed = true;
    m_encodeEnded = true;
    m_encoderGone = true;
    m_cv.notify_all();
}

void MediaStreamer::requestIdr() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_encoderGone || m_done || m_stopping) return;
    m_restart = true;
    ++m_idrsAnswered;
    m_cv.notify_all();
}

void MediaStreamer::sendLoop() {
    auto next = std::chrono::steady_clock::now();
    const auto interval = std::chrono::microseconds(1000000 / m_config.fps);
    for (int i = 0; i < m_config.frames; ++i) {
        Bytes f;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] {
                return m_stopping.load() || (!m_restart && (!m_ready.empty() || m_encodeEnded));
            });
            if (m_stopping || m_ready.empty()) break;
            f = std::move(m_ready.front().second);
            m_nextToSend = m_ready.front().first + 1;
            m_ready.pop_front();
            m_cv.notify_all();
        }
        if (m_config.beforeFrame && !m_config.beforeFrame(i)) break;
        if (m_config.paced) {
            // A frame the encoder delivered late goes out at once, and the
            // pace restarts from it rather than bursting to catch up.
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait_until(lock, next, [this] { return m_stopping.load(); });
            if (m_stopping) break;
            next += interval;
        }
        m_server.send(std::move(f));
        ++m_sent;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_cv.notify_all();
}

bool MediaStreamer::waitDone(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; });
}

void MediaStreamer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_cv.notify_all();
    }
    if (m_encodeThread.joinable()) m_encodeThread.join();
    if (m_sendThread.joinable()) m_sendThread.join();
}

}  // namespace game_server
