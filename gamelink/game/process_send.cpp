// The session's send path: the writer with its per-kind encryption, and the
// input and control senders of IProcess.

#include "gamelink/debug/xinput_gamepad.h"
#include "gamelink/game/client_messages.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_writer.h"
#include "gamelink/gamebase/game_services.h"

#include <cstring>
#include <new>

namespace cg::client::game {

namespace {

// These strings are passed to gameLog as the function name. kSender serves the focus, keyboard,
// mouse and video mode senders alike, so a failure logged under it does not tell which of them
// failed.
constexpr const char* kSend = "cg::client::game::ProcessImpl::send";
constexpr const char* kSendClose = "cg::client::game::ProcessImpl::sendClose";
constexpr const char* kController = "cg::client::game::ProcessImpl::sendGameController";
constexpr const char* kClipboard = "cg::client::game::ProcessImpl::sendClipboardData";
constexpr const char* kIme = "cg::client::game::ProcessImpl::sendImeText";
constexpr const char* kMicrophone = "cg::client::game::ProcessImpl::sendMicrophoneEncodeData";
constexpr const char* kSender = "cg::client::game::ProcessImpl::sender";

}  // namespace

// Takes a complete frame: header, payload and trailer, total bytes in all. The gate is held
// shared, so sends on different threads do not block each other here, while a thread taking it
// exclusively waits until running sends have returned.
bool ProcessImpl::send(uint32_t kind, const uint8_t* f, uint32_t total) {
    std::shared_lock<std::shared_mutex> gate(m_sendGate);
    GameProtocol* proto = m_proto.load();
    if (proto == nullptr || m_state.load() == kProcessStateTransportClosed) return false;
    // One mask bit per kind decides on encryption: kind 3 tests 1 << 3, or 8. The & 31 keeps the
    // shift defined and folds larger kinds, so 35 would test the bit of 3. With the bit clear, the
    // caller's bytes go out unchanged.
    if ((m_kindMask.load() & (1u << (kind & 31))) == 0) return proto->send(f, static_cast<int>(total));

    // Held until proto->send has returned, not just during encryption: the scratch buffer is
    // shared by senders with different buffer locks, and another one could overwrite the frame
    // while it is being sent.
    std::lock_guard<std::recursive_mutex> lock(m_cryptoLock);
    uint8_t* scratch = m_buffers.scratch();
    // These bounds protect the steps below. A larger total would run past the scratch buffer, and
    // one below the envelope length would wrap the unsigned payload length to a huge value. A
    // frame with an empty payload is refused too.
    if (!m_crypto || scratch == nullptr || total > SendBuffers::kBufferBytes ||
        total <= frame::kEnvelopeLength)
        return false;
    std::memset(scratch, 0, SendBuffers::kBufferBytes);
    std::memcpy(scratch, f, frame::kHeaderLength);
    const unsigned payload = total - frame::kEnvelopeLength;
    unsigned written = 0;
    // The ciphertext must be as long as the plain payload, because total and the trailer's
    // position are fixed from the plain frame. The header stays readable, including the type.
    if (!m_crypto->EncryptAes(f + frame::kHeaderLength, payload, scratch + frame::kHeaderLength, written) ||
        written != payload) {
        gameLog(kLogError, kSend, "aes encrypt failed.");
        return false;
    }
    // The trailer is copied in the clear, as reviseSendMessageData left it. That function ran
    // before encryption, so it worked on the plain payload.
    std::memcpy(scratch + total - frame::kTrailerLength, f + total - frame::kTrailerLength,
                frame::kTrailerLength);
    return proto->send(scratch, static_cast<int>(total));
}

// Bypasses both the encryption mask and the transport-closed check of send: the frame goes out as
// given as long as a protocol object is set. The gate is still taken.
bool ProcessImpl::sendDirect(const uint8_t* f, uint32_t total) {
    std::shared_lock<std::shared_mutex> gate(m_sendGate);
    GameProtocol* proto = m_proto.load();
    if (proto == nullptr) return false;
    return proto->send(f, static_cast<int>(total));
}

// The common last step of the senders. The frame must be fully built, and the caller must hold the
// lock of the buffer f lies in until this returns, since f is both modified and sent here.
bool ProcessImpl::finishAndSend(const char* function, uint8_t* f, uint32_t total) {
    if (!reviseSendMessageData(f, total)) {
        gameLog(kLogError, function, "reviseSendMessageData error");
        return false;
    }
    // The kind comes from the frame's own type field, so the choice of encryption follows what the
    // builder wrote.
    return send(frame::readU32(f + frame::kOffsetType), f, total);
}

// ---- buffer A: control, keyboard, mouse, IME ------------------------------------

bool ProcessImpl::sendClose() {
    // The three log lines mark progress: before the buffer lock, with a buffer at hand, and with
    // the frame built. If the log stops at the first, the call is waiting for the lock or found no
    // buffer.
    gameLog(kLogInfo, kSendClose, "before sendclose");
    std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
    uint8_t* f = m_buffers.bufferA();
    if (f == nullptr) return false;
    gameLog(kLogInfo, kSendClose, "before sendclose 0");
    const uint32_t total = msg::buildClose(f);
    gameLog(kLogInfo, kSendClose, "before sendclose 1");
    return finishAndSend(kSendClose, f, total);
}

bool ProcessImpl::sendFocusIn(int) {
    std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
    uint8_t* f = m_buffers.bufferA();
    // The null test must stay on the left: the builder in the argument list writes through f and
    // runs only when the test passes.
    return f != nullptr && finishAndSend(kSender, f, msg::buildFocus(f, true));
}

bool ProcessImpl::sendFocusOut(int) {
    std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
    uint8_t* f = m_buffers.bufferA();
    return f != nullptr && finishAndSend(kSender, f, msg::buildFocus(f, false));
}

// Oversized data is refused whole rather than cut, before the lock is taken: 2048 bytes pass, 2049
// do not.
bool ProcessImpl::sendClipboardData(const void* data, unsigned length) {
    if (data == nullptr || length == 0) return false;
    if (length > msg::kMaxClipboard) {
        gameLog(kLogInfo, kClipboard, "剪贴板数据长度:%u,超出限制,不给发送", length);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
    uint8_t* f = m_buffers.bufferA();
    return f != nullptr && finishAndSend(kClipboard, f, msg::buildClipboard(f, data, length));
}

// The input senders pass what they handed to the send path on to the debug
// hooks, whatever the send result, once their buffer's lock is released.

bool ProcessImpl::sendKeyboardKey(int, int key, int location, int action, int modifiers) {
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
        uint8_t* f = m_buffers.bufferA();
        // Nothing was handed over without a buffer, so the debug hook is skipped as well.
        if (f == nullptr) return false;
        sent = finishAndSend(kSender, f, msg::buildKeyboard(f, key, location, action, modifiers));
    }
    // The debug hot keys reach the debug manager this way.
    debugKeyboardKey(key, action);
    return sent;
}

bool ProcessImpl::sendMouseKey(int, int button, int action, int x, int y, int width, int height) {
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
        uint8_t* f = m_buffers.bufferA();
        if (f == nullptr) return false;
        // Action 1 is a press; every other value counts as a release. The frame carries the
        // translated button, while the debug hook below gets the caller's own number.
        const uint8_t event = action == 1 ? msg::kMouseDown : msg::kMouseUp;
        sent = finishAndSend(
            kSender, f,
            msg::buildMouse(f, event, msg::wireMouseButton(button), 0, x, y, width, height, 0, 0));
    }
    debugMouseKey(button, action);
    return sent;
}

// The frame carries both the position, scaled by width and height, and the relative movement as
// floats: x 10 of width 40 becomes 0.25, dx -3 becomes -3.0.
bool ProcessImpl::sendMouseMove(int, int dx, int dy, int x, int y, int width, int height) {
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
        uint8_t* f = m_buffers.bufferA();
        if (f == nullptr) return false;
        sent = finishAndSend(kSender, f,
                             msg::buildMouse(f, msg::kMouseMove, 0, 0, x, y, width, height,
                                             static_cast<float>(dx), static_cast<float>(dy)));
    }
    debugMouseMove(dx, dy, x, y, width, height);
    return sent;
}

// Sends no frame; the result just tells whether the buffers exist.
bool ProcessImpl::sendMousePos(int, int, int, int, int) { return m_buffers.exist(); }

bool ProcessImpl::sendMouseWheel(int, int delta, int x, int y, int width, int height) {
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
        uint8_t* f = m_buffers.bufferA();
        if (f == nullptr) return false;
        // The delta is narrowed to 16 bits for the frame, so -120 travels as 88 FF and values
        // outside that range change. The debug hook receives the full int.
        sent = finishAndSend(
            kSender, f,
            msg::buildMouse(f, msg::kMouseWheel, 2, static_cast<int16_t>(delta), x, y, width, height, 0, 0));
    }
    debugMouseWheel(delta, x, y, width, height);
    return sent;
}

bool ProcessImpl::sendImeText(int, const uint32_t* codeUnits, int count) {
    if (codeUnits == nullptr || count <= 0) return false;
    if (count > msg::kMaxImeUnits) {
        gameLog(kLogWarning, kIme, "user input IME text length(%d) exceeded the limit 256, truncated it.",
                count);
        // Unlike clipboard data, long text is shortened and still sent: 300 units become 255.
        count = msg::kMaxImeUnits;
    }
    std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
    uint8_t* f = m_buffers.bufferA();
    return f != nullptr && finishAndSend(kIme, f, msg::buildImeText(f, codeUnits, count));
}

// ---- controller buffer ----------------------------------------------------------

bool ProcessImpl::sendGameControllerPlugin(int index) {
    gameLog(kLogInfo, kController, "send game controller %d plugin", index);
    // Controller frames have their own buffer and lock, so building one does not wait for keyboard
    // or mouse senders. They meet again in send if their kinds are encrypted.
    std::lock_guard<std::mutex> lock(m_buffers.controllerMutex());
    uint8_t* f = m_buffers.controller();
    return f != nullptr && finishAndSend(kController, f, msg::buildControllerPlug(f, index, true));
}

bool ProcessImpl::sendGameControllerUnplug(int index) {
    gameLog(kLogInfo, kController, "send game controller %d unplug", index);
    std::lock_guard<std::mutex> lock(m_buffers.controllerMutex());
    uint8_t* f = m_buffers.controller();
    return f != nullptr && finishAndSend(kController, f, msg::buildControllerPlug(f, index, false));
}

bool ProcessImpl::sendGameControllerState(int index, const XINPUT_GAMEPAD* state) {
    // There is no upper bound on the index here. The state is read by the builder and again by the
    // debug hook, so it must stay valid for the whole call.
    if (index < 0 || state == nullptr) return false;
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(m_buffers.controllerMutex());
        uint8_t* f = m_buffers.controller();
        if (f == nullptr) return false;
        sent = finishAndSend(kController, f, msg::buildControllerState(f, index, *state));
    }
    // A controller state can be a debug hot key too.
    debugGameControllerState(index, state);
    return sent;
}

// ---- own buffers and the microphone ---------------------------------------------

bool ProcessImpl::sendGodSwitchGameVideo(uint16_t width, uint16_t height, uint16_t fps) {
    if (width == 0 || height == 0 || fps == 0) return false;
    // The frame lives on the stack, so this sender needs no buffer lock. A fresh array has
    // indeterminate contents, hence the writeFrameStart call, which the senders using m_buffers do
    // without.
    uint8_t f[msg::kVideoModeTotal];
    writeFrameStart(f);
    return finishAndSend(kSender, f, msg::buildVideoMode(f, width, height, fps));
}

bool ProcessImpl::sendMicrophoneEncodeData(const uint8_t* packet, unsigned length) {
    std::lock_guard<std::mutex> lock(m_buffers.microphoneMutex());
    uint8_t* f = m_buffers.microphone();
    if (packet == nullptr || length == 0 || f == nullptr) return false;
    // Checked before the packet is read; a frame that is too large is dropped, not split.
    if (length > msg::kMaxMicrophonePacket) {
        gameLog(kLogInfo, kMicrophone, "音频数据大于缓冲区,丢弃该帧,音频数据帧大小为:%u", length);
        return false;
    }
    // The packet starts with a header of its own, and at least one data byte must follow it: 12
    // bytes are refused, 13 are sent.
    if (length <= msg::kMicrophoneHeader) return false;
    return finishAndSend(kMicrophone, f, msg::buildMicrophone(f, packet, length));
}

}  // namespace cg::client::game
