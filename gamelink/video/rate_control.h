#pragma once

// The session's video rate controller: receives every video frame from the
// frame reader, keeps one RateControlOneStream per stream (stream 0 in
// practice), the buffer pool they share, and the channel to the proxy over
// which they ask for IDR frames.
//
// Threads: onVideo on the transport's delivery thread; open, addStream and
// closeAll on the session's threads. A recursive lock covers the stream
// map and is held while a stream adds a frame (including the pool wait of
// at most 16 ms). The streams' callbacks (onFrameDecoded, requestIdr, ...)
// come from the transport and decode threads.

#include "gamelink/gamebase/game_protocol_listener.h"
#include "gamelink/video/rate_control_channel.h"
#include "gamelink/video/rate_control_memory_pool.h"
#include "gamelink/video/rate_control_one_stream.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cg::client::game {

// What the session hands to open, after every successful authorisation.
// The texts are the caller's and are read (copied) during open only.
// renderWindow is the window's id carried in a pointer, never dereferenced;
// videoCallback and session are not owned and must stay valid until close
// has returned (the decode threads call videoCallback until then).
struct RateControlOpenParam {
    const char* deviceId;
    const char* userId;
    const char* sessionKey;
    const char* proxyIp;
    int proxyPort;
    const char* cgsIp;
    const char* option;
    const char* gameId;
    int launchMode;
    int launchParameter;
    int fps;
    int64_t downloadBitsPerSec;  // the session's effective figures (network_limits.h)
    int64_t uploadBitsPerSec;
    int64_t latencyMs;
    void* renderWindow;
    GameVideoDecoderCallback* videoCallback;
    // Not owned; the session outlives the rate control. Null: no adaptation.
    IAdaptFrameRate* session;
    // The proxy's rate-control port; 0 reads the setting.
    int rateControlPort;
};

class RateControl : public GameProtocolVideoListener, public RateControlOneStreamCallback {
public:
    RateControl();
    virtual ~RateControl();
    RateControl(const RateControl&) = delete;
    RateControl& operator=(const RateControl&) = delete;

    // False ("invalid param") when a text is empty or proxyPort below 1.
    // Makes a new channel (replacing an earlier one); with launch mode 1 it
    // sends the speed-detect request at once. Streams and pool stay.
    bool open(const RateControlOpenParam& param);
    bool addStream(int codec, int width, int height, int fps, int launchMode, int launchParameter,
                   void* renderWindow, GameVideoDecoderCallback* videoCallback);
    // Closes every stream. The indices of the records a stream still held
    // (never handed to the owner) join pendingUnrecorded, for the next
    // stream, or for the owner to carry over to a reconnection's session.
    void closeAll();
    // Frame index continuity over a reconnection, whose session has a rate
    // control of its own: the new one is told the index the old one reached
    // (lastVideoIndex after its closeAll) before its first frame, and its
    // stream makes a lost record for each frame in between, and for each of
    // `unrecorded` (see RateControlOneStream::continueAfter). Negative: none.
    void continueVideoAfter(int64_t lastIndex, std::vector<int64_t> unrecorded = {});
    // The last frame index stream 0 received, else the one continueVideoAfter
    // gave; kept by closeAll. -1 when neither.
    int64_t lastVideoIndex();
    // What continueVideoAfter gave as unrecorded and what closeAll kept,
    // and no stream took yet.
    std::vector<int64_t> pendingUnrecorded();

    // GameProtocolVideoListener.
    void onVideo(const uint8_t* payload, int64_t receiveTimeMs) override;
    void setNetProto(int proxyMode) override;

    // RateControlOneStreamCallback.
    int onFrameDecoded(int64_t bytes) override;
    void requestIdr(int64_t index) override;
    void requestPauseFrames(int count) override;
    void setOverstocked(bool overstocked) override;

    int64_t decodedBytes() const { return m_decodedBytes.load(); }
    int64_t decodedFrames() const { return m_decodedFrames.load(); }
    int idrRequests() const { return m_idrRequests.load(); }
    bool overstocked() const { return m_overstocked.load(); }

private:
    std::recursive_mutex m_lock;
    std::string m_deviceId, m_userId, m_sessionKey, m_proxyIp, m_cgsIp, m_option, m_gameId;
    int m_proxyPort = 0;
    int64_t m_download = 0, m_upload = 0, m_latency = 0;
    int m_launchMode = 0;
    int m_launchParameter = 0;
    int m_fps = 60;
    void* m_renderWindow = nullptr;
    GameVideoDecoderCallback* m_videoCallback = nullptr;
    std::map<int, std::unique_ptr<RateControlOneStream>> m_streams;
    // What lastVideoIndex answers while no stream exists (under m_lock).
    int64_t m_lastVideoIndex = -1;
    std::vector<int64_t> m_unrecorded;  // for the next stream (under m_lock)
    // Replaced by open while decode threads may be asking for an IDR: the
    // channel pointer has its own lock.
    std::mutex m_channelLock;
    std::shared_ptr<RateControlChannel> m_channel;
    RateControlMemoryPool m_pool;
    bool m_directConnect = false;
    std::atomic<int> m_netProto{1};
    IAdaptFrameRate* m_session = nullptr;
    std::atomic<int64_t> m_decodedBytes{0};
    std::atomic<int64_t> m_decodedFrames{0};
    std::atomic<int> m_idrRequests{0};
    std::atomic<bool> m_overstocked{false};
};

}  // namespace cg::client::game
