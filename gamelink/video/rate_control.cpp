/*
 * Routes incoming video frames to stream 0 and carries that stream's requests back to the proxy
 * channel. open stores the session's settings and builds the channel; onVideo makes the stream
 * from the first frame's header and those settings, so open has to come before frames arrive.
 * m_lock guards the stream map and the index bookkeeping, m_channelLock the channel pointer.
 * closeAll saves the last index and the unhanded records, which addStream gives to the next
 * stream.
 */
#include "gamelink/video/rate_control.h"

#include "gamelink/gamebase/frame_format.h"
#include "gamelink/report/report_log.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

#include <new>

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::game {

namespace {

bool nonEmpty(const char* s) { return s != nullptr && s[0] != '\0'; }

int64_t readI64(const uint8_t* p) {
    // The low word comes first, so words 1 and 2 give 1 + 2 * 2^32 = 8589934593. Widening must
    // precede the shift, as shifting a 32-bit value by 32 is undefined.
    return static_cast<int64_t>(static_cast<uint64_t>(frame::readU32(p)) |
                                (static_cast<uint64_t>(frame::readU32(p + 4)) << 32));
}

}  // namespace

RateControl::RateControl() = default;

// Members are destroyed in reverse order of declaration, so m_pool, the channel and the counters
// would go before m_streams. Closing here ends the streams while those still exist.
RateControl::~RateControl() { closeAll(); }

bool RateControl::open(const RateControlOpenParam& p) {
    m_session = p.session;
    // Null texts must be turned away before the assignments below, because assigning a null
    // pointer to a std::string is undefined.
    if (!nonEmpty(p.deviceId) || !nonEmpty(p.userId) || !nonEmpty(p.sessionKey) || !nonEmpty(p.proxyIp) ||
        !nonEmpty(p.cgsIp) || !nonEmpty(p.option) || !nonEmpty(p.gameId) || p.proxyPort < 1) {
        VLOG(REPORT_LOG_INFO, "invalid param");
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_deviceId = p.deviceId;
        m_userId = p.userId;
        m_sessionKey = p.sessionKey;
        m_proxyIp = p.proxyIp;
        m_cgsIp = p.cgsIp;
        m_option = p.option;
        m_gameId = p.gameId;
        m_proxyPort = p.proxyPort;
        m_launchMode = p.launchMode;
        m_launchParameter = p.launchParameter;
        m_fps = p.fps;
        m_download = p.downloadBitsPerSec;
        m_upload = p.uploadBitsPerSec;
        m_latency = p.latencyMs;
        m_renderWindow = p.renderWindow;
        m_videoCallback = p.videoCallback;
    }
    auto channel = std::shared_ptr<RateControlChannel>(new (std::nothrow) RateControlChannel(
        p.proxyIp, p.cgsIp, p.sessionKey, m_netProto.load(), p.rateControlPort));
    if (!channel) return false;
    {
        std::lock_guard<std::mutex> lock(m_channelLock);
        // A thread that copied the earlier pointer keeps that channel alive until its send is
        // done, so the swap cannot destroy it in mid-call.
        m_channel = channel;
    }
    if (p.launchMode == 1)
        channel->sendSpeedDetect(static_cast<uint32_t>(p.launchParameter),
                                 static_cast<uint32_t>(p.uploadBitsPerSec),
                                 static_cast<uint32_t>(p.latencyMs));
    bool direct = cg::sys::config::keys::kGameConnectCgsDirectlyDefault;
    cg::sys::config::StorageFactory::instance()->getBool(cg::sys::config::keys::kGameConnectCgsDirectly,
                                                         &direct);
    m_directConnect = direct;
    return true;
}

bool RateControl::addStream(int codec, int width, int height, int fps, int launchMode, int launchParameter,
                            void* renderWindow, GameVideoDecoderCallback* videoCallback) {
    if (codec == 0 || width < 1 || height < 1 || fps < 1 || launchMode == 0 || videoCallback == nullptr) {
        VLOG(REPORT_LOG_INFO, "invalid param");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // An existing stream 0 counts as success and keeps its format; the arguments are ignored.
    if (m_streams.count(0) != 0) return true;
    std::unique_ptr<RateControlOneStream> stream(new (std::nothrow) RateControlOneStream());
    if (!stream) {
        VLOG(REPORT_LOG_ERROR, "no enough memory");
        return false;
    }
    // A stream made after closeAll finds the pool halted by the last close.
    if (m_streams.empty()) m_pool.reset();
    if (!stream->open(0, codec, width, height, fps, launchMode, launchParameter, renderWindow, videoCallback,
                      this, &m_pool, m_session)) {
        VLOG(REPORT_LOG_ERROR, "RateControlOneStream::open failed");
        return false;
    }
    stream->continueAfter(m_lastVideoIndex, std::move(m_unrecorded));
    // A moved-from vector has unspecified content, so it is emptied explicitly; leftovers would
    // reach a second stream. If open fails above, the list stays for the next attempt.
    m_unrecorded.clear();
    m_streams[0] = std::move(stream);
    return true;
}

void RateControl::closeAll() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_streams.find(0);
    // Must be read before the map is cleared: a stream that reached index 120 leaves 120 here for
    // lastVideoIndex and the next stream.
    if (it != m_streams.end()) m_lastVideoIndex = it->second->lastIndex();
    for (auto& entry : m_streams) {
        // onFrameDecoded, requestIdr, requestPauseFrames and setOverstocked do not take m_lock, so
        // a stream's thread can finish such a call while the lock is held here.
        entry.second->close();
        // Only stream 0 carries the index over (addStream).
        if (entry.first != 0) continue;
        std::vector<int64_t> kept = entry.second->takeUnhanded();
        m_unrecorded.insert(m_unrecorded.end(), kept.begin(), kept.end());
    }
    m_streams.clear();
}

void RateControl::continueVideoAfter(int64_t lastIndex, std::vector<int64_t> unrecorded) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Any negative index is stored as -1 and discards the list: -5 with three indices leaves -1
    // and none.
    m_lastVideoIndex = lastIndex < 0 ? -1 : lastIndex;
    m_unrecorded = lastIndex < 0 ? std::vector<int64_t>() : std::move(unrecorded);
    auto it = m_streams.find(0);
    if (it != m_streams.end()) {
        it->second->continueAfter(m_lastVideoIndex, std::move(m_unrecorded));
        m_unrecorded.clear();
    }
}

std::vector<int64_t> RateControl::pendingUnrecorded() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_unrecorded;
}

int64_t RateControl::lastVideoIndex() {
    // onVideo holds the lock while the stream adds a frame.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_streams.find(0);
    return it != m_streams.end() ? it->second->lastIndex() : m_lastVideoIndex;
}

void RateControl::onVideo(const uint8_t* payload, int64_t receiveTimeMs) {
    if (payload == nullptr) return;
    const uint8_t codecByte = payload[3];
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_streams.find(0);
    // The first frame's header supplies codec and size. If addStream refuses, for example on width
    // 0, this frame is dropped and the next one tries again.
    if (it == m_streams.end()) {
        const int width = frame::readU16(payload + 40);
        const int height = frame::readU16(payload + 42);
        if (!addStream(codecByte, width, height, m_fps, m_launchMode, m_launchParameter, m_renderWindow,
                       m_videoCallback)) {
            VLOG(REPORT_LOG_INFO, "add stream 0 failed");
            return;
        }
        it = m_streams.find(0);
    }
    const int frameType = payload[44] == 1 ? kSliceIdr : payload[44] == 2 ? kSliceOther : 0;
    // Byte 3 becomes 2, and bytes other than 1 and 3, including 2, become 0.
    const int codec = codecByte == 1 ? 1 : codecByte == 3 ? 2 : 0;
    it->second->add(frame::readU32(payload + 4), frameType, codec, frame::readU16(payload + 40),
                    frame::readU16(payload + 42), readI64(payload + 52), readI64(payload + 8),
                    readI64(payload + 16), readI64(payload + 24), readI64(payload + 32), receiveTimeMs,
                    payload + frame::kVideoHeaderLength,
                    static_cast<int>(frame::readU32(payload + frame::kVideoOffsetDataLength)));
}

// open reads this when it builds a channel; an existing channel is not told.
void RateControl::setNetProto(int proxyMode) { m_netProto.store(proxyMode); }

int RateControl::onFrameDecoded(int64_t bytes) {
    m_decodedBytes += bytes;
    // The atomic increment gives concurrent callers distinct running counts, starting at 1.
    return static_cast<int>(++m_decodedFrames);
}

void RateControl::requestIdr(int64_t) {
    if (m_directConnect) return;
    std::shared_ptr<RateControlChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_channelLock);
        channel = m_channel;
    }
    if (!channel) return;
    // Counted before the send, so a failed request is included.
    ++m_idrRequests;
    const bool ret = channel->sendIdrRequest();
    VLOG(REPORT_LOG_INFO, "request an IDR, ret:%d", ret ? 1 : 0);
}

// Unlike requestIdr, this does not check m_directConnect.
void RateControl::requestPauseFrames(int count) {
    std::shared_ptr<RateControlChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_channelLock);
        channel = m_channel;
    }
    if (!channel) return;
    const bool ret = channel->sendPauseFrames(count);
    VLOG(REPORT_LOG_INFO, "send pause frames command to proxy, ret:%d", ret ? 1 : 0);
}

void RateControl::setOverstocked(bool overstocked) { m_overstocked.store(overstocked); }

}  // namespace cg::client::game
