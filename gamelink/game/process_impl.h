#pragma once

// The session behind IProcess. It owns the protocol object and the send
// buffers it makes at open and frees at close, and is the data, control,
// video, output, crypto and IME listener of its protocol.
//
// What runs here: open's argument checks and set-up, the protocol set-up
// and the transport events, the handshake (client and server shake,
// encryption negotiation, capability, begin; states 0 to 14 and 22), the
// round-trip probe, the send path with per-kind encryption and every input
// sender, and the server's control, IME and output messages with the audio
// streams they announce, the rate control and its decoded frames, and the
// frame feedback (frame-info message, closing the frame records), the
// recommended video settings and the video auto-tuning, the valid frame-rate
// analyser, and the per-session debug captures with what feeds them (frame
// records, sent input, performance records, received video, the protocol
// stream).
//
// Threads: open, close and reconn under the session mutex on the owner's
// thread; the listener slots and the handshake on the transport's delivery
// thread; the round-trip probe on its own thread; the decoded-frame
// callback on the rate control's decode thread; the performance records on
// the performance provider's update thread; the senders and the frame
// feedback on the owner's threads.
//
// Locks, always taken in this order: the session mutex; the send gate
// (shared by every frame on its way to the protocol, taken whole by close
// before the protocol object is deleted, so close waits for running
// senders); one buffer's lock (A, controller or microphone: a sender fills
// and sends its buffer under it, and close frees the buffer under it); the
// crypto lock (the encryption state and the scratch buffer); then the
// protocol's own locks. The debug gate stands beside them: open and close
// take it whole to make and remove the captures, every capture write holds
// it shared, and nothing else is taken under it but the captures' own locks
// (the input hooks run after their buffer's lock is released). The
// performance provider's listener lock comes before the send gate: the
// tuning's request goes out from inside the provider's callback.

#include "gamelink/game/audio_streams.h"
#include "gamelink/game/crypto/crypto_data.h"
#include "gamelink/game/game_protocol.h"
#include "gamelink/game/process.h"
#include "gamelink/game/send_buffers.h"
#include "gamelink/gamebase/game_protocol_listener.h"
#include "gamelink/measure/perf_info.h"
#include "gamelink/measure/session_debuggers.h"
#include "gamelink/measure/session_measure.h"
#include "gamelink/measure/video_auto_tuning.h"
#include "gamelink/video/rate_control.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <deque>
#include <vector>
#include <shared_mutex>
#include <string>
#include <thread>

namespace cg::client::debug {
class IDebuggerFileUploader;
}

namespace cg::client::game {

class ProcessImpl : public IProcess,
                    public GameProtocolDataListener,
                    public GameProtocolControlListener,
                    public GameProtocolVideoListener,
                    public GameProtocolOutputListener,
                    public GameProtocolCryptoListener,
                    public GameProtocolImeListener,
                    public GameAudioFrameSink,
                    public GameVideoDecoderCallback,
                    public PerfDataListener,
                    public IAdaptFrameRate {
public:
    // Limits of open's arguments.
    static constexpr int kMaxAudioChannels = 16;
    static constexpr int kMaxWidth = 7680;
    static constexpr int kMaxHeight = 4320;
    // Period of the round-trip probe, ms.
    static constexpr int kRttPeriodMs = 200;
    // Round-trip time before the first echo, ms.
    static constexpr int64_t kInitialRttMs = 3;

    ProcessImpl();
    // The dump uploader that close hands the debug folder to (not owned);
    // null: the process-wide one.
    explicit ProcessImpl(cg::client::debug::IDebuggerFileUploader* uploader);
    ~ProcessImpl() override;

    ProcessImpl(const ProcessImpl&) = delete;
    ProcessImpl& operator=(const ProcessImpl&) = delete;

    // IProcess
    bool open(const char* deviceId, const char* userId, const char* sessionKey, const char* threadId,
              const char* proxyAddress, int proxyPort, const char* gameServerAddress, const char* option,
              const char* gameId, int audioFlag, int audioChannels, int audioSampleRate, int audioBitRate,
              int videoCodec, int width, int height, int fps, int launchMode, int launchParam,
              int renderWindow, ProcessCallback* callback, const char* launchText,
              cg::client::error::ErrorHelper* error) override;
    void close() override;
    bool reconn() override;
    int getState() override { return m_state.load(); }
    bool sendClose() override;
    bool sendGameControllerPlugin(int index) override;
    bool sendGameControllerUnplug(int index) override;
    bool sendGameControllerState(int index, const XINPUT_GAMEPAD* state) override;
    bool sendKeyboardKey(int reserved, int key, int location, int action, int modifiers) override;
    bool sendClipboardData(const void* data, unsigned length) override;
    bool sendMouseKey(int reserved, int button, int action, int x, int y, int width, int height) override;
    bool sendMouseMove(int reserved, int dx, int dy, int x, int y, int width, int height) override;
    bool sendMousePos(int reserved, int x, int y, int width, int height) override;
    bool sendMouseWheel(int reserved, int delta, int x, int y, int width, int height) override;
    bool sendFocusIn(int reserved) override;
    bool sendFocusOut(int reserved) override;
    bool sendImeText(int reserved, const uint32_t* codeUnits, int count) override;
    bool sendFrameInfo(frame_info_t* info) override;
    bool sendGodSwitchGameVideo(uint16_t width, uint16_t height, uint16_t fps) override;
    void onFrameRendered(frame_info_t* info) override;
    void setNetTestResult(int64_t downloadBitsPerSec, int64_t uploadBitsPerSec, int64_t latencyMs) override;
    void setAdaptiveVideo(bool adaptive) override;
    bool sendMicrophoneEncodeData(const uint8_t* packet, unsigned length) override;
    const char* getThreadId() override;
    void getPerfData(_perf_info_t* out) override;
    int getBitrate() override;
    int getFps() override;
    int getCpuUsage() override;
    int getMemoryUsage() override;
    int getHandleCount() override;
    // Also IAdaptFrameRate, for the rate control's streams.
    int checkAdaptFrameRate(frame_info_t* info) override;
    uint64_t getDroppedFrameCount() override;
    int64_t getLastVideoFrameIndex() override;
    int getUnsentVideoFrameIndices(int64_t* out, int capacity) override;
    void continueVideoAfter(int64_t lastIndex, const int64_t* unsent, int unsentCount) override;
    int getInFlightVideoFrameIndices(int64_t* out, int capacity) override;

    // GameProtocolDataListener (delivery thread)
    void onOpen(int code, int subCode) override;
    void onRecv(const unsigned char* data, int length) override;
    void onDebugRecv(const unsigned char* data, int length) override;
    void onClose(int code, int subCode) override;
    void onAuth(int result, int value, const std::string& message) override;

    // The server's messages; read by the handshake and server-message parts.
    void onControl(const uint8_t* payload) override;
    void onVideo(const uint8_t* payload, int64_t receiveTimeMs) override;
    void setNetProto(int proxyMode) override;
    void onOutput(const uint8_t* payload) override;
    void onEncrypt(const uint8_t* payload) override;
    void onIme(const uint8_t* payload) override;

    // GameAudioFrameSink (delivery thread)
    void onAudioFrameDecoded(int streamId, int format, int channels, int value3, int value0, int sampleRate,
                             const void** data, int* length) override;

    // GameVideoDecoderCallback (decode thread). The record goes to the
    // owner, which closes it with onFrameRendered; without an owner it is
    // freed here.
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) override;
    // Handed on to the auto-tuning: the game's preferred resolution and the
    // session's size follow the decoded stream.
    void onVideoFormatChanged(int codec, int width, int height) override;

    // PerfDataListener (update thread), registered from open to close when
    // the debug captures are on: the performance capture and the auto-tuning.
    void onPerfData(const _perf_info_t* record, int bitrate, int fps, int cpu, int memoryMiB,
                    int handles) override;

    // What open stored (for the parts that follow).
    int videoCodec() const { return m_videoCodec; }
    int width() const { return m_width.load(); }
    int height() const { return m_height.load(); }
    int fps() const { return m_fps.load(); }
    int testDecodeTime() const { return m_testDecodeTime.load(); }
    // The last measured round-trip time, ms (any thread).
    int64_t roundTripMs() const { return m_rttMs.load(); }
    // The negotiated kind mask (bit k: frames of client type k encrypted).
    uint32_t kindMask() const { return m_kindMask.load(); }
    bool negotiated() const { return m_negotiated.load(); }
    // Streams with a decoder (delivery thread, or after close).
    size_t audioStreamCount() const { return m_audioStreams.size(); }
    // The auto-tuning of the last open (null before the first); it stays
    // after close until the next open replaces it.
    std::shared_ptr<VideoAutoTuning> autoTuning() const { return std::atomic_load(&m_tuning); }

protected:
    // Handlers of the server's sub-typed messages: (body, body length) ->
    // the length consumed, 0 when too short, negative on failure.
    virtual int parseControlShake(const uint8_t* body, int length);
    virtual int parseControlReserved(const uint8_t* body, int length);
    virtual int parseControlCGSInfo(const uint8_t* body, int length);
    virtual int parseControlCursorVisibility(const uint8_t* body, int length);
    virtual int parseControlCursorPos(const uint8_t* body, int length);
    virtual int parseControlAudioStreamIn(const uint8_t* body, int length);
    virtual int parseControlAudioStreamOut(const uint8_t* body, int length);
    virtual int parseControlRtt(const uint8_t* body, int length);
    virtual int parseControlExitGame(const uint8_t* body, int length);
    virtual int parseControlCapability(const uint8_t* body, int length);
    virtual int parseImeEnableStat(const uint8_t* body, int length);
    virtual int parseImeCompositionPos(const uint8_t* body, int length);
    virtual int parseControlVideoAutoTuning(const uint8_t* body, int length);
    virtual int parseControlCursorImgNew(const uint8_t* body, int length);
    virtual int parseControlCursorImgIndex(const uint8_t* body, int length);
    virtual int parseControlHiJackUrl(const uint8_t* body, int length);
    virtual int parseControlMicrophoneState(const uint8_t* body, int length);

private:
    // The protocol set-up: state 2, the protocol object, its listeners and
    // its open. A failure is told through onProcessConnect.
    bool protocolBegin();
    // Opens the rate control with the session's arguments and effective
    // network figures (delivery thread, at every successful authorisation).
    bool openRateControl();
    void setState(int state);
    // Fills the error record and reports it.
    void failOpen(cg::client::error::ErrorHelper* error, int code, const char* message);

    // Handshake (delivery thread unless noted).
    bool sendClientShake();
    bool sendNegotiateRequest();
    void onAlgorithmMessage(const uint8_t* body, int length, int* code, bool* settled);
    void onKeyMessage(const uint8_t* body, int length, int* code, bool* settled);
    bool initCryptoWrapper();                      // under the crypto lock
    bool negotiateEncryptKey(unsigned keyLength);  // under the crypto lock
    void capabilityExchange();
    bool begin();
    // The probe thread's loop, and one request (also from tests).
    void rttTh();
    bool sendRtt();
    void stopRtt();

    // Send path: the writer for a frame of the given client type, and the
    // protocol's send under the send gate (handshake frames that are never
    // encrypted).
    bool send(uint32_t kind, const uint8_t* frame, uint32_t total);
    bool sendDirect(const uint8_t* frame, uint32_t total);
    // Tail, then the writer; logs a refused tail.
    bool finishAndSend(const char* function, uint8_t* frame, uint32_t total);

    // Audio streams (delivery thread).
    bool createAudioProcessors(int streamId, int codec, int channels, int sampleRate, int bitRate);

    // The H.265 probe, narrowed by the game's recommended codec.
    bool isSupportH265();
    // Open step 4: a new auto-tuning for the game with its recommendation.
    void initRecommendedVideoSetting();
    // The debug captures (open and close, under the session mutex).
    void initDebuggers();
    void uninitDebuggers();
    // What the senders pass on to the debug manager and the input capture.
    void debugKeyboardKey(int key, int action);
    void debugGameControllerState(int index, const XINPUT_GAMEPAD* state);
    void debugMouseKey(int button, int action);
    void debugMouseMove(int dx, int dy, int x, int y, int width, int height);
    void debugMouseWheel(int delta, int x, int y, int width, int height);

    std::mutex m_sessionMutex;  // serialises open, close and reconn
    std::atomic<int> m_state{kProcessStateIdle};
    ProcessCallback* m_callback = nullptr;  // not owned; stored by open before any notice
    bool m_opened = false;                  // open ran past its first step; guarded by m_sessionMutex

    // Open parameters.
    std::string m_deviceId, m_userId, m_sessionKey, m_threadId, m_proxyAddress, m_gameServerAddress, m_option,
        m_gameId, m_launchText;
    int m_proxyPort = 0;
    int m_audioFlag = 0, m_audioChannels = 0, m_audioSampleRate = 0, m_audioBitRate = 0;
    int m_videoCodec = kProcessCodecH264;  // 1 H.264, 2 H.265
    std::atomic<int> m_width{0}, m_height{0}, m_fps{0};
    int m_launchMode = 0, m_launchParam = 0, m_renderWindow = 0;

    // Measured network figures (setNetTestResult): bit/s, bit/s, ms.
    std::atomic<int64_t> m_measuredDownload{0}, m_measuredUpload{0}, m_measuredLatency{0};

    std::atomic<GameProtocol*> m_proto{nullptr};     // owned
    std::atomic<uint64_t> m_droppedFramesClosed{0};  // of this session's protocols already closed
    // Video frame index continuity (getLastVideoFrameIndex): the index the
    // next open's rate control goes on from, and the one a closed rate
    // control reached. Under m_sessionMutex.
    int64_t m_continueVideoAfter = -1;
    int64_t m_lastVideoIndexClosed = -1;
    std::vector<int64_t> m_continueUnsent;  // for the next open; under m_sessionMutex
    // Video frames whose records sendFrameInfo could not send since open, at
    // most kMaxUnsentVideoFrames (the newest); any thread.
    std::mutex m_unsentMutex;
    std::vector<int64_t> m_unsentVideoFrames;
    // The records sendFrameInfo sent since open, (frame index, time_ms when
    // sent), at most kMaxInFlightVideoFrames (the newest); and, once closed,
    // those sent less than kInFlightWindowMs before the connection closed.
    // Under m_unsentMutex.
    std::deque<std::pair<int64_t, int64_t>> m_sentRecords;
    std::vector<int64_t> m_inFlightVideoFrames;
    // time_ms of the transport's close notice; -1 before one (then close
    // takes its own time).
    std::atomic<int64_t> m_transportClosedMs{-1};
    std::atomic<bool> m_negotiated{false};  // encryption settled
    SendBuffers m_buffers;
    std::shared_mutex m_sendGate;  // see Locks above

    // Encryption.
    std::recursive_mutex m_cryptoLock;
    std::unique_ptr<CryptoData> m_crypto;  // guarded by m_cryptoLock
    std::atomic<uint32_t> m_kindMask{0};

    // Round-trip probe.
    std::mutex m_rttMutex;  // guards m_rttStop's waits
    std::condition_variable m_rttWake;
    bool m_rttStop = true;  // guarded by m_rttMutex
    std::thread m_rttThread;
    std::atomic<int64_t> m_rttMs{kInitialRttMs};

    AudioStreams m_audioStreams;  // delivery thread; emptied by close

    // Made by open, opened at every successful authorisation (delivery
    // thread), stopped and freed by close after the transport has stopped.
    std::unique_ptr<RateControl> m_rateControl;

    // Smoothness of the closed frames (onFrameRendered); its own lock, as
    // owners may close frames from more than one thread.
    std::mutex m_smoothMutex;
    FrameSmoothness m_smoothness;

    // Network limits, QoS, adaptive and valid frame rate of the session.
    std::unique_ptr<SessionMeasure> m_measure = SessionMeasure::create();

    std::atomic<bool> m_adaptive{true};
    std::atomic<int> m_testDecodeTime{0};  // ms; 0 = off

    // Replaced by open while the transport, decode, provider and owner
    // threads may hold the previous one; always read with atomic_load.
    std::shared_ptr<VideoAutoTuning> m_tuning;

    // The debug captures. The pointers inside change only under the gate
    // held whole; the provider never runs onPerfData while it is.
    cg::client::debug::IDebuggerFileUploader* m_uploader;  // not owned
    std::shared_mutex m_debugGate;
    SessionDebuggers m_debuggers;
    bool m_debugOpened = false;    // initDebuggers ran since the last close; guarded by m_sessionMutex
    bool m_perfListening = false;  // guarded by m_sessionMutex
};

}  // namespace cg::client::game
