#include "gamelink/game/process_impl.h"

#include "gamelink/debug/debugger_frame_info.h"
#include "gamelink/debug/debugger_proto_stream.h"
#include "gamelink/env/info.h"
#include "gamelink/base/gamelink_errors.h"
#include "gamelink/base/time.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/gamebase/game_services.h"
#include "gamelink/measure/qos_analyzer.h"
#include "netrelay/net_relay_types.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>

namespace cg::client::game {

namespace {

constexpr const char* kOpen = "cg::client::game::ProcessImpl::open";
constexpr const char* kReconn = "cg::client::game::ProcessImpl::reconn";
constexpr const char* kBegin = "cg::client::game::ProcessImpl::protocolBegin";
constexpr const char* kOnOpen = "cg::client::game::ProcessImpl::onOpen";
constexpr const char* kOnAuth = "cg::client::game::ProcessImpl::onAuth";
constexpr const char* kOnClose = "cg::client::game::ProcessImpl::onClose";
constexpr const char* kOnVideoFrame = "cg::client::game::ProcessImpl::onVideoFrameDecoded";

bool nonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

bool readBool(const char* key, bool fallback) {
    bool value = fallback;
    if (auto* storage = cg::sys::config::StorageFactory::instance()) storage->getBool(key, &value);
    return value;
}

int readInt(const char* key, int fallback) {
    int value = fallback;
    if (auto* storage = cg::sys::config::StorageFactory::instance()) storage->getInt(key, &value);
    return value;
}

// The session code of a refused authorisation, and its sub-code.
int authCode(int result, int value, int* subCode) {
    if (result < 0) {
        *subCode = value;
        return result == -2 ? kProcessAuthLost : kProcessAuthNegative;
    }
    *subCode = result;
    if (result <= 400) return kProcessAuthLow;
    if (result >= 20000) return kProcessAuthHigh;
    return kProcessAuthMiddle;
}

}  // namespace

// ---- factory -------------------------------------------------------------------

IProcess* ProcessFactory::create() { return new (std::nothrow) ProcessImpl(); }

void ProcessFactory::destroy(IProcess* process) { delete process; }

// ---- lifecycle -----------------------------------------------------------------

ProcessImpl::~ProcessImpl() {
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        opened = m_opened;
    }
    // A session destroyed while open leaves no thread behind.
    if (opened) close();
}

void ProcessImpl::setState(int state) {
    m_state.store(state);
    if (m_callback) m_callback->onProcessState(state);
}

void ProcessImpl::failOpen(cg::client::error::ErrorHelper* error, int code, const char* message) {
    cg::client::error::ErrorHelper record;
    record.set(code, 0, message);
    if (error) *error = record;
    gameReportError(record.module, record.code, record.subCode, "%s", record.msg.c_str());
}

bool ProcessImpl::open(const char* deviceId, const char* userId, const char* sessionKey, const char* threadId,
                       const char* proxyAddress, int proxyPort, const char* gameServerAddress,
                       const char* option, const char* gameId, int audioFlag, int audioChannels,
                       int audioSampleRate, int audioBitRate, int videoCodec, int width, int height, int fps,
                       int launchMode, int launchParam, int renderWindow, ProcessCallback* callback,
                       const char* launchText, cg::client::error::ErrorHelper* error) {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    gameLog(kLogTrace, kOpen, "%s", "");
    if (m_proto.load() != nullptr) return true;
    m_opened = true;
    m_droppedFramesClosed.store(0);

    bool failed = false;
    if (!m_buffers.createProtocolCache()) {
        gameLog(kLogError, kOpen, "createProtocolCache failed, no enough memory");
        failOpen(error, kProcessSendBufferFailed, "createProtocolCache failed");
        failed = true;
    }

    if (!failed) {
        const bool direct = readBool(cg::sys::config::keys::kGameConnectCgsDirectly,
                                     cg::sys::config::keys::kGameConnectCgsDirectlyDefault);
        // A port outside 1..65535 names no endpoint; the transport would
        // otherwise be asked to connect to it.
        const bool proxyOk = proxyAddress != nullptr &&
                             (direct || (proxyAddress[0] != '\0' && proxyPort >= 1 && proxyPort <= 65535));
        const bool valid =
            nonEmpty(deviceId) && nonEmpty(userId) && nonEmpty(sessionKey) && nonEmpty(threadId) && proxyOk &&
            nonEmpty(gameServerAddress) && option != nullptr && nonEmpty(gameId) && audioChannels >= 1 &&
            audioChannels <= kMaxAudioChannels && audioSampleRate >= 1 && audioBitRate >= 1 &&
            videoCodec >= kProcessCodecDefault && videoCodec <= kProcessCodecH265 && width >= 1 &&
            width <= kMaxWidth && height >= 1 && height <= kMaxHeight && fps >= 1;
        if (!valid) {
            failOpen(error, kProcessInvalidParam, "invalid param");
            failed = true;
        }
    }

    if (!failed) {
        m_gameId = gameId;
        initRecommendedVideoSetting();
        m_callback = callback;
        m_deviceId = deviceId;
        m_userId = userId;
        m_sessionKey = sessionKey;
        m_threadId = threadId;
        m_proxyAddress = proxyAddress;
        m_proxyPort = proxyPort;
        m_gameServerAddress = gameServerAddress;
        m_option = option;
        m_gameId = gameId;
        m_audioFlag = audioFlag;
        m_audioChannels = audioChannels;
        m_audioSampleRate = audioSampleRate;
        m_audioBitRate = audioBitRate;
        m_videoCodec = kProcessCodecH264;
        if (videoCodec == kProcessCodecH265 && isSupportH265()) m_videoCodec = kProcessCodecH265;
        m_width.store(width);
        m_height.store(height);
        m_fps.store(fps);
        m_launchMode = launchMode;
        m_launchParam = launchParam;
        m_renderWindow = renderWindow;
        m_launchText = launchText ? launchText : "";

        const NetworkSettings net =
            m_measure->open({m_deviceId, m_gameId, m_threadId, m_proxyAddress, m_gameServerAddress, "", "",
                             "", width, height, fps, launchMode, launchParam});
        m_width.store(net.width);
        m_height.store(net.height);
        m_fps.store(net.fps);
        m_launchParam = net.launchParam;
        m_testDecodeTime.store(readInt(cg::sys::config::keys::kGameAutoTuningTestDecodeTime,
                                       cg::sys::config::keys::kGameAutoTuningTestDecodeTimeDefault));
        // The warm-up starts again with every open.
        std::atomic_load(&m_tuning)->open(net.width, net.height, net.fps, m_testDecodeTime.load());
        setState(kProcessStateIdle);
        m_negotiated.store(false);
        // The QoS monitor and the frame-info listeners were set up by the
        // measurement's open. A rate control left by an open whose protocol
        // set-up failed has no decode thread of its own yet, but may have one
        // after a frame: stop it before it is replaced.
        if (m_rateControl) m_rateControl->closeAll();
        m_rateControl.reset(new (std::nothrow) RateControl());
        if (!m_rateControl) {
            gameLog(kLogError, kOpen, "new RateControl failed, no enough memory");
            failOpen(error, kProcessRateControlFailed, "new RateControl failed");
            m_buffers.release();
            failed = true;
        } else {
            // Told once, for this open.
            m_rateControl->continueVideoAfter(m_continueVideoAfter, std::move(m_continueUnsent));
            m_continueVideoAfter = -1;
            m_continueUnsent.clear();
            m_lastVideoIndexClosed = -1;
            m_transportClosedMs.store(-1);
            std::lock_guard<std::mutex> unsent(m_unsentMutex);
            m_unsentVideoFrames.clear();
            m_sentRecords.clear();
            m_inFlightVideoFrames.clear();
        }
    }
    if (!failed) {
        initDebuggers();
        protocolBegin();
    }
    // The analyser is set up whatever happened before; it is what decides
    // the result of an open that went well.
    const bool validFps = m_measure->initValidFps(deviceId ? deviceId : "", renderWindow);
    if (!validFps) gameLog(kLogError, kOpen, "initValidFps failed");
    return !failed && validFps;
}

bool ProcessImpl::protocolBegin() {
    setState(kProcessStateConnecting);
    cg::client::error::ErrorHelper record;
    auto* proto = new (std::nothrow) GameProtocol();
    if (proto == nullptr) {
        gameLog(kLogError, kBegin, "create GameProtocol failed");
        record.set(kProcessProtocolCreateFailed, 0, "NetRelay::TCPClientFactory::create failed");
        if (m_callback)
            m_callback->onProcessConnect(record.module, record.code, record.subCode, record.msg.c_str());
        return false;
    }
    // The performance data provider joins the data listeners before the
    // session, and the rate control the video listeners.
    proto->addDataListener(PerfDataProvider::instance());
    proto->addDataListener(this);
    if (m_rateControl) proto->addVideoListener(m_rateControl.get());
    proto->addVideoListener(this);
    proto->addControlListener(this);
    proto->addOutputListener(this);
    proto->addCryptoListener(this);
    proto->addImeListener(this);
    // The first block that fails the magic check goes to the
    // protocol-stream capture.
    proto->setProtoStreamWriter([this](const void* data, int length) {
        std::shared_lock<std::shared_mutex> gate(m_debugGate);
        cg::client::debug::IDebuggerProtoStream* stream = m_debuggers.protoStream();
        return stream != nullptr && stream->writeStream(data, length);
    });
    m_proto.store(proto);
    if (!proto->open(m_deviceId, m_userId, m_sessionKey, m_proxyAddress, m_proxyPort, m_gameServerAddress,
                     m_option, m_gameId, record)) {
        gameLog(kLogError, kBegin, "GameProtocol::open failed");
        m_proto.store(nullptr);
        { std::unique_lock<std::shared_mutex> gate(m_sendGate); }  // as in close
        delete proto;
        if (m_callback)
            m_callback->onProcessConnect(record.module, record.code, record.subCode, record.msg.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_rttMutex);
        m_rttStop = false;
    }
    m_rttThread = std::thread(&ProcessImpl::rttTh, this);
    return true;
}

void ProcessImpl::close() {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    // 1. The rtt thread stops first. The protocol closes its client and
    //    cleans up the transport library; the delivery thread has finished
    //    when shutdown returns, and no transport notice follows.
    stopRtt();
    GameProtocol* proto = m_proto.exchange(nullptr);
    if (proto) proto->shutdown();
    // Senders that took the protocol before it was cleared finish before it
    // is deleted; later ones find none and send nothing.
    { std::unique_lock<std::shared_mutex> gate(m_sendGate); }
    // 2. No closed frame reaches the QoS monitor or the provider from now on.
    FrameInfoManager::instance().clearListeners();
    m_audioStreams.clear(nullptr);
    // 4. Joins the decode threads: records still queued are freed, those
    //    handed to the owner stay its own (it closes them with
    //    onFrameRendered, which needs no session state).
    if (m_rateControl) {
        m_rateControl->closeAll();
        m_lastVideoIndexClosed = m_rateControl->lastVideoIndex();
        // The records the streams still held, and the indices this open
        // was told to record and no frame recorded yet: a reconnection's
        // session records them, as it does the unsent ones.
        const std::vector<int64_t> held = m_rateControl->pendingUnrecorded();
        m_rateControl.reset();
        std::lock_guard<std::mutex> unsent(m_unsentMutex);
        m_unsentVideoFrames.insert(m_unsentVideoFrames.begin(), held.begin(), held.end());
        if (m_unsentVideoFrames.size() > static_cast<size_t>(kMaxUnsentVideoFrames))
            m_unsentVideoFrames.erase(m_unsentVideoFrames.begin(),
                                      m_unsentVideoFrames.end() - kMaxUnsentVideoFrames);
    }
    {
        int64_t closedMs = m_transportClosedMs.load();
        if (closedMs < 0) closedMs = time_ms();
        std::lock_guard<std::mutex> unsent(m_unsentMutex);
        m_inFlightVideoFrames.clear();
        for (const auto& [index, sentMs] : m_sentRecords)
            if (closedMs - sentMs < kInFlightWindowMs) m_inFlightVideoFrames.push_back(index);
        m_sentRecords.clear();
    }
    if (proto) m_droppedFramesClosed.fetch_add(proto->frameDrops().total());
    delete proto;
    m_measure->close();  // 6.: the QoS monitor (and 11.)
    m_buffers.release();
    m_negotiated.store(false);
    setState(kProcessStateIdle);
    {
        std::lock_guard<std::recursive_mutex> crypto(m_cryptoLock);
        m_crypto.reset();
        m_kindMask.store(0);
    }
    m_rttMs.store(kInitialRttMs);
    // 10. The captures go and their folder is handed to the uploader; the
    //     adaptive frame-rate controller and the analyser went with the
    //     measurement's close.
    uninitDebuggers();
    // The auto-tuning holds the game's settings, and with them the open
    // settings file: an ended session keeps neither.
    std::atomic_store(&m_tuning, std::shared_ptr<VideoAutoTuning>());
    m_opened = false;
}

bool ProcessImpl::reconn() {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    GameProtocol* proto = m_proto.load();
    if (proto == nullptr) {
        gameLog(kLogError, kReconn, "proto is nullptr");
        return false;
    }
    cg::client::error::ErrorHelper record;
    return proto->reconn(record);
}

// ---- transport events (delivery thread) ----------------------------------------

void ProcessImpl::onOpen(int code, int subCode) {
    if (code == 0) {
        gameLog(kLogInfo, kOnOpen, "connect ok");
        setState(kProcessStateConnected);
        if (m_callback) m_callback->onProcessConnect(kProcessModule, 0, 0, "");
        setState(kProcessStateAuthorising);
        return;
    }
    int sessionCode = kProcessConnectOther;
    const char* prefix = "connect failed, other error, ";
    if (code == NetRelay::kErrSelect) {
        sessionCode = kProcessConnectSocketError;
        prefix = "connect failed, socket error, ";
    } else if (code == NetRelay::kErrConnectTimeout) {
        sessionCode = kProcessConnectTimeout;
        prefix = "connect time out, ";
    }
    char message[128];
    std::snprintf(message, sizeof message, "%s%d-%d", prefix, code, subCode);
    gameLog(kLogError, kOnOpen, "%s", message);
    if (subCode != 0)
        gameReportError(kProcessModule, sessionCode, subCode, "%s", message);
    else
        gameLog(kLogError, kOnOpen, "connect time out, user's network has some problem");
    if (m_callback) m_callback->onProcessConnect(kProcessModule, sessionCode, subCode, message);
}

void ProcessImpl::onAuth(int result, int value, const std::string& message) {
    if (result == 0) {
        setState(kProcessStateAuthorised);
        if (!openRateControl()) gameLog(kLogError, kOnAuth, "create GameProtocol failed");
        if (m_callback) m_callback->onProcessAuth(kProcessModule, 0, 0, message.c_str());
        sendClientShake();
        return;
    }
    int subCode = 0;
    const int code = authCode(result, value, &subCode);
    char text[256];
    std::snprintf(text, sizeof text, "auth error, %d-%d, %s", result, value, message.c_str());
    gameLog(kLogError, kOnAuth, "%s", text);
    gameReportError(kProcessModule, code, subCode, "%s", text);
    if (m_callback) m_callback->onProcessAuth(kProcessModule, code, subCode, text);
}

void ProcessImpl::onRecv(const unsigned char* data, int length) {
    if (m_callback && data && length > 0) m_callback->onProcessRecv(data, static_cast<unsigned>(length));
}

void ProcessImpl::onDebugRecv(const unsigned char*, int) {}

void ProcessImpl::onClose(int code, int subCode) {
    int64_t none = -1;
    m_transportClosedMs.compare_exchange_strong(none, time_ms());
    setState(kProcessStateTransportClosed);
    if (code == 0) {
        gameLog(kLogInfo, kOnClose, "disconnect ok");
        if (m_callback) m_callback->onProcessDisconnect(kProcessModule, 0, subCode, "");
        return;
    }
    char message[128];
    std::snprintf(message, sizeof message, "disconnect error, %d-%d", code, subCode);
    gameLog(kLogError, kOnClose, "%s", message);
    if (m_callback)
        m_callback->onProcessDisconnect(kProcessModule, kProcessDisconnectError, subCode, message);
}

bool ProcessImpl::openRateControl() {
    if (!m_rateControl) return false;
    const NetworkFigures& net = m_measure->effective();
    RateControlOpenParam p{};
    p.deviceId = m_deviceId.c_str();
    p.userId = m_userId.c_str();
    p.sessionKey = m_sessionKey.c_str();
    p.proxyIp = m_proxyAddress.c_str();
    p.proxyPort = m_proxyPort;
    p.cgsIp = m_gameServerAddress.c_str();
    p.option = m_option.c_str();
    p.gameId = m_gameId.c_str();
    p.launchMode = m_launchMode;
    p.launchParameter = m_launchParam;
    p.fps = m_fps.load();
    p.downloadBitsPerSec = net.download;
    p.uploadBitsPerSec = net.upload;
    p.latencyMs = net.latency;
    p.renderWindow = reinterpret_cast<void*>(static_cast<intptr_t>(m_renderWindow));
    p.videoCallback = this;
    p.session = this;
    p.rateControlPort = 0;  // the setting, or the proxy's default port
    return m_rateControl->open(p);
}

// Video frames reach the rate control as a video listener of its own, ahead
// of the session; the session's slot is the audio-video capture's
// (process_debug.cpp).
void ProcessImpl::setNetProto(int) {}

// ---- decoded frames and frame feedback -----------------------------------------

void ProcessImpl::onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) {
    if (info == nullptr) return;
    info->rtt = m_rttMs.load();
    info->flags = static_cast<uint8_t>((info->flags & ~kFrameFlagNewRefreshInterval) |
                                       (m_measure->refreshIntervalFlag() & kFrameFlagNewRefreshInterval));
    if (m_callback == nullptr) {
        // Nobody could ever close it.
        gameLog(kLogWarning, kOnVideoFrame, "no callback, frame %lld dropped",
                static_cast<long long>(info->index));
        FrameInfoManager::freeInfo(info);
        return;
    }
    m_callback->onProcessVideoFrame(info, planes, strides);
}

bool ProcessImpl::sendFrameInfo(frame_info_t* info) {
    if (info == nullptr) return false;
    bool sent = false;
    {
        // Close frees the adaptive controller only after it has taken the
        // send gate whole with the protocol cleared.
        std::shared_lock<std::shared_mutex> gate(m_sendGate);
        if (m_proto.load() != nullptr) {
            m_measure->setDecodeDuration(info->decode_time);
            sent = true;
        }
    }
    if (sent) {
        uint8_t networkType = 0;
        if (auto* machine = cg::client::env::InfoFactory::instance())
            networkType = static_cast<uint8_t>(machine->getNetType());
        uint8_t message[kFrameInfoMessageLength];
        buildFrameInfoMessage(*info, networkType, message);
        sent = send(frame::kClientFrameInfo, message, kFrameInfoMessageLength);
    }
    if (sent) {
        std::lock_guard<std::mutex> lock(m_unsentMutex);
        if (m_sentRecords.size() >= static_cast<size_t>(kMaxInFlightVideoFrames)) m_sentRecords.pop_front();
        m_sentRecords.emplace_back(info->index, time_ms());
    } else {
        // The server never learns of this frame from us; a reconnection's
        // session records it (getUnsentVideoFrameIndices).
        std::lock_guard<std::mutex> lock(m_unsentMutex);
        if (m_unsentVideoFrames.size() >= static_cast<size_t>(kMaxUnsentVideoFrames))
            m_unsentVideoFrames.erase(m_unsentVideoFrames.begin());
        m_unsentVideoFrames.push_back(info->index);
    }
    return sent;
}

void ProcessImpl::onFrameRendered(frame_info_t* info) {
    if (info == nullptr) return;
    computeFramePeriods(info);
    {
        // Owners close records after close too: the captures are read
        // under the gate, and are gone then.
        std::shared_lock<std::shared_mutex> gate(m_debugGate);
        cg::client::debug::DebuggerFrameInfoArg arg;
        arg.info = info;
        if (auto* frames = m_debuggers.frameInfo()) frames->writeFrameInfo(&arg);
        bool unsmooth = false;
        {
            std::lock_guard<std::mutex> lock(m_smoothMutex);
            // The last good record before this one: step 8 of closeFrame
            // may replace it.
            arg.lastNonLossPts0 = m_smoothness.lastNonLossPts0();
            unsmooth = m_smoothness.closeFrame(*info, isUnsmoothFrame(info));
        }
        if (unsmooth) {
            if (auto* unsmoothFrames = m_debuggers.unsmoothFrameInfo()) {
                arg.hasExt = true;
                unsmoothFrames->writeFrameInfo(&arg);
            }
        }
    }
    FrameInfoManager::instance().closeInfo(info);
}
int ProcessImpl::checkAdaptFrameRate(frame_info_t* info) { return m_measure->checkAdaptFrameRate(info); }

void ProcessImpl::setNetTestResult(int64_t downloadBitsPerSec, int64_t uploadBitsPerSec, int64_t latencyMs) {
    m_measuredDownload.store(downloadBitsPerSec < 0 ? 0 : downloadBitsPerSec);
    m_measuredUpload.store(uploadBitsPerSec < 0 ? 0 : uploadBitsPerSec);
    m_measuredLatency.store(latencyMs < 0 ? 0 : latencyMs);
    m_measure->setNetTestResult(downloadBitsPerSec, uploadBitsPerSec, latencyMs);
}

const char* ProcessImpl::getThreadId() { return m_threadId.c_str(); }

// Performance figures come from the performance data provider.
void ProcessImpl::getPerfData(_perf_info_t* out) { PerfDataProvider::instance()->getPerfData(out); }
int ProcessImpl::getBitrate() { return PerfDataProvider::instance()->bitrate(); }
int ProcessImpl::getFps() { return PerfDataProvider::instance()->fps(); }
int ProcessImpl::getCpuUsage() { return PerfDataProvider::instance()->cpu(); }
int ProcessImpl::getMemoryUsage() { return PerfDataProvider::instance()->memoryMiB(); }
int ProcessImpl::getHandleCount() { return PerfDataProvider::instance()->handles(); }

uint64_t ProcessImpl::getDroppedFrameCount() {
    // The gate keeps close from deleting the protocol while it is read.
    std::shared_lock<std::shared_mutex> gate(m_sendGate);
    const GameProtocol* proto = m_proto.load();
    return m_droppedFramesClosed.load() + (proto ? proto->frameDrops().total() : 0);
}

int64_t ProcessImpl::getLastVideoFrameIndex() {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    return m_rateControl ? m_rateControl->lastVideoIndex() : m_lastVideoIndexClosed;
}

int ProcessImpl::getUnsentVideoFrameIndices(int64_t* out, int capacity) {
    std::vector<int64_t> all;
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        // Told by the last open and not yet recorded by its stream.
        all = m_rateControl ? m_rateControl->pendingUnrecorded() : m_continueUnsent;
    }
    {
        std::lock_guard<std::mutex> lock(m_unsentMutex);
        all.insert(all.end(), m_unsentVideoFrames.begin(), m_unsentVideoFrames.end());
    }
    if (out == nullptr || capacity <= 0) return 0;
    const size_t n = std::min(all.size(), static_cast<size_t>(capacity));
    std::copy(all.end() - n, all.end(), out);  // the newest
    return static_cast<int>(n);
}

int ProcessImpl::getInFlightVideoFrameIndices(int64_t* out, int capacity) {
    std::lock_guard<std::mutex> lock(m_unsentMutex);
    if (out == nullptr || capacity <= 0) return 0;
    const size_t n = std::min(m_inFlightVideoFrames.size(), static_cast<size_t>(capacity));
    std::copy(m_inFlightVideoFrames.end() - static_cast<std::ptrdiff_t>(n), m_inFlightVideoFrames.end(), out);
    return static_cast<int>(n);
}

void ProcessImpl::continueVideoAfter(int64_t lastIndex, const int64_t* unsent, int unsentCount) {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_continueVideoAfter = lastIndex < 0 ? -1 : lastIndex;
    m_continueUnsent.clear();
    if (lastIndex >= 0 && unsent != nullptr && unsentCount > 0)
        m_continueUnsent.assign(unsent, unsent + std::min(unsentCount, kMaxUnsentVideoFrames));
}

}  // namespace cg::client::game
