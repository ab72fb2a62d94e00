#pragma once

// One cloud-game session as its owner (the player) sees it: made by
// ProcessFactory, opened with the connection and stream parameters, fed
// with input and frame feedback, and telling every event of the game
// through ProcessCallback.
//
// Slot order of both interfaces is part of the contract: the player calls
// them across the library boundary.
//
// With the setting "debug:enable" (default on) a session keeps debug
// captures from open to close (frame records, sent input, performance,
// received video, the protocol stream), switched by the debug manager's hot
// keys, and close hands their folder to the dump uploader; the same setting
// lets the session tune the video to what the decoder keeps up with.
//
// Threads: open, close and reconn are serialised by the session; the
// senders and the frame feedback run on the owner's threads. Notices come
// on session threads (the transport's delivery thread for connect,
// authorisation, received blocks and disconnect; the caller of open for
// state 0 and 2 and for a failed protocol set-up), never on the owner's
// own: the owner re-posts them.

#include "gamelink/game/error_helper.h"
#include "gamelink/gamelink_export.h"

#include <cstdint>

// The frame timing record and the performance record of the video path
// (frame feedback); defined by the modules that fill them.
struct _frame_info_t;
typedef _frame_info_t frame_info_t;
struct _perf_info_t;
// The 12-byte XInput gamepad state (buttons, triggers, sticks); defined by
// the game controller module.
struct XINPUT_GAMEPAD;

namespace cg::client::game {

// Session states (getState, onProcessState). No other value occurs.
enum ProcessState {
    kProcessStateIdle = 0,              // opened, or closed
    kProcessStateConnecting = 2,        // the protocol is being set up
    kProcessStateConnected = 3,         // the transport reported connected
    kProcessStateAuthorising = 4,       // proxy authorisation under way
    kProcessStateAuthorised = 5,        // authorisation succeeded
    kProcessStateNegotiating = 6,       // encryption negotiation requested
    kProcessStateKeyExchange = 7,       // the client key is being sent
    kProcessStateEncryptSettled = 8,    // keys in place, not needed or switched off
    kProcessStateCapability = 13,       // the server's capabilities arrived
    kProcessStateGameRunning = 14,      // the begin message was sent
    kProcessStateTransportClosed = 22,  // the transport closed; nothing is sent
};

// Video codec argument of open: 0 or 1 H.264, 2 H.265 when this machine
// decodes it (else H.264).
enum ProcessVideoCodec {
    kProcessCodecDefault = 0,
    kProcessCodecH264 = 1,
    kProcessCodecH265 = 2,
};

// Implemented by the owner; the session never deletes it. (module, code,
// subCode, msg) tuples carry module 7; success is (7, 0, 0, "").
class ProcessCallback {
public:
    virtual ~ProcessCallback() = default;
    virtual void onProcessState(int state) = 0;
    virtual void onProcessConnect(int module, int code, int subCode, const char* msg) = 0;
    // (7, 0, subCode, "") when the transport reported no code of its own:
    // (7, 0, 0, "") after an orderly end by either side (the server closing
    // after its exit message included), and the multi-channel session's code
    // as subCode when it failed; otherwise (7, 60504, the socket error,
    // "disconnect error, <code>-<subCode>"). A driver reconnects on a
    // non-zero subCode only.
    virtual void onProcessDisconnect(int module, int code, int subCode, const char* msg) = 0;
    // Every block the transport receives, before it is read.
    virtual void onProcessRecv(const unsigned char* data, unsigned length) = 0;
    virtual void onProcessAuth(int module, int code, int subCode, const char* msg) = 0;
    virtual void onProcessBegin(int module, int code, int subCode, const char* msg) = 0;
    virtual void onProcessEnd(int module, int code, int subCode, const char* msg) = 0;
    virtual void onProcessDocDownload(int module, int code, int subCode, const char* msg) = 0;
    virtual void onProcessDocUpload(int module, int code, int subCode, const char* msg) = 0;
    // The session passes 2, 3 and 0 in the third, fifth and sixth place.
    virtual void onProcessAudioStreamIn(int streamId, int codec, int value2, int channels, int value3,
                                        int value0, int sampleRate, int bitRate) = 0;
    virtual void onProcessAudioStreamOut(int streamId) = 0;
    // Decoded PCM: data[0] and length[0] are the interleaved plane.
    virtual void onProcessAudioData(int streamId, int audioFlag, int value2, int channels, int value3,
                                    int value0, int sampleRate, int bitRate, const void** data,
                                    int* length) = 0;
    // A decoded picture: Y, U, V plane pointers and their strides (four).
    virtual void onProcessVideoFrame(frame_info_t* info, uint8_t** planes, int* strides) = 0;
    virtual void onProcessCursorVisibility(bool visible) = 0;
    virtual void onProcessCursorPos(float x, float y) = 0;
    // Two motor speeds.
    virtual void onProcessGameControllerVibration(int index, const uint16_t* motorSpeeds) = 0;
    virtual void onProcessCgsInfo(int mainCode, int subCode) = 0;
    virtual void onProcessEncrypt(int module, int code, int subCode, const char* msg) = 0;
    // Kind 0: an int, the frame rate the H.265 decoder sustains.
    virtual void onProcessHardwareInfo(int kind, const void* data, int length) = 0;
    virtual void onProcessImeEnableStat(bool enabled) = 0;
    virtual void onProcessImeCompositionPos(float x, float y, float height) = 0;
    virtual void onProcessVideoLagging() = 0;
    virtual void onProcessCursorImageNew(const void* data, int length) = 0;
    virtual void onProcessCursorImageIndex(int index) = 0;
    virtual void onProcessHiJackUrl(const void* data, int length) = 0;
    virtual void onProcessMicrophoneState(bool on) = 0;
};

class IProcess {
public:
    virtual ~IProcess() = default;

    // Checks the arguments and starts the session: the transport connects
    // and authorises in the background, its outcome told through the
    // callback. False with the error record filled (60003 invalid
    // arguments, 60004 send buffers, 60006 rate control) when the session
    // cannot start, and false without an error when the valid frame-rate
    // analyser could not be set up; a failed connect is not an error of
    // open (onProcessConnect tells it).
    // True at once, changing nothing, when the session is already open.
    // Strings are copied; callback must stay valid until close returns.
    //   deviceId, userId, sessionKey, threadId, gameServerAddress, gameId:
    //     non-empty; proxyAddress, proxyPort: non-empty and 1..65535 unless
    //     "game:connect_cgs_directly" is set (then proxyAddress may be empty
    //     but not null); option: any text, not null;
    //   audioChannels 1..16; audioSampleRate, audioBitRate at least 1;
    //   videoCodec 0..2 (ProcessVideoCodec); width 1..7680; height
    //   1..4320; fps at least 1; launchText null reads as "".
    virtual bool open(const char* deviceId, const char* userId, const char* sessionKey, const char* threadId,
                      const char* proxyAddress, int proxyPort, const char* gameServerAddress,
                      const char* option, const char* gameId, int audioFlag, int audioChannels,
                      int audioSampleRate, int audioBitRate, int videoCodec, int width, int height, int fps,
                      int launchMode, int launchParam, int renderWindow, ProcessCallback* callback,
                      const char* launchText, cg::client::error::ErrorHelper* error) = 0;
    // Stops and frees everything the session made; no notice of the
    // transport follows its return. The session may be opened again.
    virtual void close() = 0;
    // Closes the transport and opens a new one with open's arguments.
    virtual bool reconn() = 0;
    virtual int getState() = 0;

    // Input senders: true when the frame was handed to the transport. The
    // "reserved" first arguments are ignored (the player passes 0).
    virtual bool sendClose() = 0;
    virtual bool sendGameControllerPlugin(int index) = 0;
    virtual bool sendGameControllerUnplug(int index) = 0;
    virtual bool sendGameControllerState(int index, const XINPUT_GAMEPAD* state) = 0;
    virtual bool sendKeyboardKey(int reserved, int key, int location, int action, int modifiers) = 0;
    virtual bool sendClipboardData(const void* data, unsigned length) = 0;
    virtual bool sendMouseKey(int reserved, int button, int action, int x, int y, int width, int height) = 0;
    virtual bool sendMouseMove(int reserved, int dx, int dy, int x, int y, int width, int height) = 0;
    // Sends nothing: true while the send buffers exist.
    virtual bool sendMousePos(int reserved, int x, int y, int width, int height) = 0;
    virtual bool sendMouseWheel(int reserved, int delta, int x, int y, int width, int height) = 0;
    virtual bool sendFocusIn(int reserved) = 0;
    virtual bool sendFocusOut(int reserved) = 0;
    virtual bool sendImeText(int reserved, const uint32_t* codeUnits, int count) = 0;

    // Frame feedback.
    virtual bool sendFrameInfo(frame_info_t* info) = 0;
    virtual bool sendGodSwitchGameVideo(uint16_t width, uint16_t height, uint16_t fps) = 0;
    // Takes ownership of the record.
    virtual void onFrameRendered(frame_info_t* info) = 0;
    // The owner's network-test figures (the tests report bit/s and ms);
    // negatives stored as 0. Used from the next open on.
    virtual void setNetTestResult(int64_t downloadBitsPerSec, int64_t uploadBitsPerSec,
                                  int64_t latencyMs) = 0;
    virtual void setAdaptiveVideo(bool adaptive) = 0;
    // The capture side's 12-byte header, then the encoded audio.
    virtual bool sendMicrophoneEncodeData(const uint8_t* packet, unsigned length) = 0;

    // The thread id given to open ("" before); owned by the session.
    virtual const char* getThreadId() = 0;
    // Performance figures of the last second.
    virtual void getPerfData(_perf_info_t* out) = 0;
    virtual int getBitrate() = 0;
    virtual int getFps() = 0;
    virtual int getCpuUsage() = 0;
    virtual int getMemoryUsage() = 0;
    virtual int getHandleCount() = 0;
    // The adaptive frame-rate proposal when it changed, else 0.
    virtual int checkAdaptFrameRate(frame_info_t* info) = 0;

    // Slots past this line were added after the interface was published:
    // callers built against the earlier table still find theirs above.

    // Frames the server sent since the last open that were dropped unread
    // (inner lengths that do not add up, unknown type, wrong version, bad
    // trailer); kept after close until the next open.
    virtual uint64_t getDroppedFrameCount() = 0;

    // Video frame index continuity over a reconnection, which closes the
    // session and opens a new one: the owner reads the index the old session
    // reached (the last video frame it received since open, or the index it
    // was told to continue after; -1 for neither) and the frames whose
    // records it could not send (its transport was gone), both kept after
    // close until the next open, and tells them to the new session before
    // its open. The new session's video stream then records every frame
    // sent in between, and every one of those, as lost. A negative index
    // continues nothing; an open that was not told continues nothing either.
    static constexpr int kMaxUnsentVideoFrames = 300;
    virtual int64_t getLastVideoFrameIndex() { return -1; }
    // Writes at most capacity indices to out; returns how many.
    virtual int getUnsentVideoFrameIndices(int64_t* out, int capacity) {
        (void)out, (void)capacity;
        return 0;
    }
    virtual void continueVideoAfter(int64_t lastIndex, const int64_t* unsent, int unsentCount) {
        (void)lastIndex, (void)unsent, (void)unsentCount;
    }
    // After close: the video frames whose records went out on the
    // connection less than kInFlightWindowMs before it closed (at most
    // kMaxInFlightVideoFrames, the newest). Those the server never got were
    // lost in flight with that connection; no session can tell which.
    // Writes at most capacity indices to out; returns how many.
    static constexpr int kMaxInFlightVideoFrames = 128;
    static constexpr int64_t kInFlightWindowMs = 2000;
    virtual int getInFlightVideoFrameIndices(int64_t* out, int capacity) {
        (void)out, (void)capacity;
        return 0;
    }
};

class GAMELINK_API ProcessFactory {
public:
    ProcessFactory() = delete;
    // A new session, or null when memory runs out; free it with destroy.
    static IProcess* create();
    // Deletes the session (closing it first when still open); null is ignored.
    static void destroy(IProcess* process);
};

}  // namespace cg::client::game
