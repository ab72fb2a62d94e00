#include "tests/peers/game_server/media_streamer.h"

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
    m_config = config;
    std::unique_ptr<media::TestPatternEncoder> encoder =
        config.codec == kMediaCodecHevc
            ? media::makeHevcPatternEncoder(config.width, config.height, config.fps, config.bitrateBps)
            : media::makeH264PatternEncoder(config.width, config.height, config.fps, config.bitrateBps);
    if (!encoder) return false;
    std::vector<media::EncodedFrame> units =
        media::encodePatternStream(*encoder, config.firstIndex, config.frames, config.idrInterval);
    if (units.size() != static_cast<size_t>(config.frames)) return false;
    const int64_t frameMs = 1000 / config.fps;
    for (int i = 0; i < config.frames; ++i)
        m_frames.push_back(mediaVideoFrame(config.firstIndex + i, units[i], config.codec, config.width,
                                           config.height, i * frameMs));
    m_thread = std::thread(&MediaStreamer::run, this);
    return true;
}

void MediaStreamer::run() {
    auto next = std::chrono::steady_clock::now();
    const auto interval = std::chrono::microseconds(1000000 / m_config.fps);
    int i = 0;
    for (Bytes& f : m_frames) {
        if (m_stopping) break;
        if (m_config.beforeFrame && !m_config.beforeFrame(i)) break;
        ++i;
        if (m_config.paced) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait_until(lock, next, [this] { return m_stopping.load(); });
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
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace game_server
