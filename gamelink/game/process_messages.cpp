// The server's control, IME and output messages: dispatch by sub-type with
// each handler's minimum body, the owner notices they raise, and the audio
// streams they open and close.

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/game_services.h"

#include <cstring>
#include <string>

namespace cg::client::game {

namespace {

constexpr const char* kOnControl = "cg::client::game::ProcessImpl::onControl";
constexpr const char* kOnIme = "cg::client::game::ProcessImpl::onIme";
constexpr const char* kCgsInfoFn = "cg::client::game::ProcessImpl::parseControlCGSInfo";
constexpr const char* kStreamIn = "cg::client::game::ProcessImpl::parseControlAudioStreamIn";
constexpr const char* kStreamOut = "cg::client::game::ProcessImpl::parseControlAudioStreamOut";
constexpr const char* kCreateAudio = "cg::client::game::ProcessImpl::createAudioProcessors";
constexpr const char* kExitGameFn = "cg::client::game::ProcessImpl::parseControlExitGame";
constexpr const char* kCursorNew = "cg::client::game::ProcessImpl::parseControlCursorImgNew";
constexpr const char* kCursorIndex = "cg::client::game::ProcessImpl::parseControlCursorImgIndex";
constexpr const char* kUrl = "cg::client::game::ProcessImpl::parseControlHiJackUrl";
constexpr const char* kMicrophone = "cg::client::game::ProcessImpl::parseControlMicrophoneState";

// Server control sub-types (frame type 3).
enum ServerControl : uint16_t {
    kShake = 1,
    kReserved = 2,
    kCgsInfo = 3,
    kCursorVisibility = 4,
    kAudioStreamIn = 5,
    kAudioStreamOut = 6,
    kRtt = 7,
    kExitGame = 8,
    kCapability = 9,
    kCursorPos = 10,
    kVideoAutoTuning = 11,
    kCursorImgNew = 12,
    kCursorImgIndex = 13,
    kMicrophoneState = 14,
    kHiJackUrl = 15,
};

// Exit reasons.
constexpr uint32_t kDocUploaded = 1001;
constexpr uint32_t kDocUploadFailed = 1002;

// The reasons that end a game normally (no report).
bool normalExit(uint32_t reason) {
    // Only called once the two upload reasons have been split off, so 1001 and 1002 never reach
    // it. A reason outside this list, for example 7, counts as abnormal and makes
    // parseControlExitGame file a report and pass kProcessGameEnd.
    return reason == 2 || reason == 5 || reason == 10 || reason == 11 || reason == 22;
}

// The bits go through readU32 and a memcpy instead of a pointer cast, because p points into a
// received frame with no alignment promise and reading it as a float would break the aliasing
// rules.
float readFloat(const uint8_t* p) {
    const uint32_t bits = frame::readU32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A URL the owner may open: http or https, nothing else (no file:, no
// javascript:, no custom scheme handlers).
bool isWebUrl(const uint8_t* url, uint32_t length) {
    auto startsWith = [&](const char* scheme) {
        const size_t n = std::strlen(scheme);
        if (length < n) return false;
        for (size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(url[i]);
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[i]) return false;
        }
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

}  // namespace

// Splits the payload into a u16 sub-type, a u16 body length and the body, then hands the body to
// one handler. The length comes from the message and is not compared with the bytes received, so
// the caller must have made sure that the header and that many body bytes are there.
void ProcessImpl::onControl(const uint8_t* payload) {
    if (payload == nullptr) return;
    const uint16_t subType = frame::readU16(payload);
    const uint16_t length = frame::readU16(payload + 2);
    const uint8_t* body = payload + frame::kBodyHeaderLength;
    // The handlers below return the length for a body they took and 0 for one they ignored. Only a
    // negative result is logged, so a body below its handler's minimum is dropped without a line.
    int result = 0;
    switch (subType) {
        case kShake:
            result = parseControlShake(body, length);
            break;
        case kReserved:
            result = parseControlReserved(body, length);
            break;
        case kCgsInfo:
            result = parseControlCGSInfo(body, length);
            break;
        case kCursorVisibility:
            result = parseControlCursorVisibility(body, length);
            break;
        case kAudioStreamIn:
            result = parseControlAudioStreamIn(body, length);
            break;
        case kAudioStreamOut:
            result = parseControlAudioStreamOut(body, length);
            break;
        case kRtt:
            result = parseControlRtt(body, length);
            break;
        case kExitGame:
            result = parseControlExitGame(body, length);
            break;
        case kCapability:
            result = parseControlCapability(body, length);
            break;
        case kCursorPos:
            result = parseControlCursorPos(body, length);
            break;
        case kVideoAutoTuning:
            result = parseControlVideoAutoTuning(body, length);
            break;
        case kCursorImgNew:
            result = parseControlCursorImgNew(body, length);
            break;
        case kCursorImgIndex:
            result = parseControlCursorImgIndex(body, length);
            break;
        case kMicrophoneState:
            result = parseControlMicrophoneState(body, length);
            break;
        case kHiJackUrl:
            result = parseControlHiJackUrl(body, length);
            break;
        // An unknown sub-type leaves at once and is not logged, unlike in onIme.
        default:
            return;
    }
    if (result < 0)
        gameLog(kLogWarning, kOnControl, "parse control message type %hu, length %hu, failed", subType,
                length);
}

void ProcessImpl::onIme(const uint8_t* payload) {
    if (payload == nullptr) return;
    const uint16_t subType = frame::readU16(payload);
    const uint16_t length = frame::readU16(payload + 2);
    const uint8_t* body = payload + frame::kBodyHeaderLength;
    // Stays 0 when neither sub-type matches, so an unknown IME message is logged as failed just
    // like a short one: sub-type 3 with 4 bytes gives "type 3, length 4, failed". A handled
    // message returns its length, which is at least 4.
    int result = 0;
    if (subType == 1)
        result = parseImeEnableStat(body, length);
    else if (subType == 2)
        result = parseImeCompositionPos(body, length);
    if (result <= 0)
        gameLog(kLogWarning, kOnIme, "parse control message type %hu, length %hu, failed", subType, length);
}

void ProcessImpl::onOutput(const uint8_t* payload) {
    if (payload == nullptr) return;
    const uint16_t subType = frame::readU16(payload);
    const uint16_t length = frame::readU16(payload + 2);
    const uint8_t* body = payload + frame::kBodyHeaderLength;
    // The second speed ends at byte 7, hence the minimum of 8. A body of 0, 2, 0, 0, 0x10, 0,
    // 0x20, 0x01 passes 2 from byte 1 and the speeds 0x10 and 0x120.
    if (subType != 1 || length < 8) return;
    // Two u16 motor speeds, copied out of the (unaligned) frame.
    const uint16_t speeds[2] = {frame::readU16(body + 4), frame::readU16(body + 6)};
    // The speeds live on this stack frame, so the pointer is valid only during the call.
    if (m_callback) m_callback->onProcessGameControllerVibration(body[1], speeds);
}

// ---- control handlers -----------------------------------------------------------

int ProcessImpl::parseControlReserved(const uint8_t* body, int length) { return body ? length : 0; }

int ProcessImpl::parseControlCGSInfo(const uint8_t* body, int length) {
    if (body == nullptr || length < 8) return 0;
    // Both codes are unsigned 16-bit values, low byte first, so they are never negative as int.
    // The bytes 2, 1, 7, 0 give main code 258 and sub code 7.
    const int mainCode = frame::readU16(body);
    const int subCode = frame::readU16(body + 2);
    gameLog(kLogInfo, kCgsInfoFn, "cgs error. maincode=%d, subcode=%d", mainCode, subCode);
    if (m_callback) m_callback->onProcessCgsInfo(mainCode, subCode);
    return length;
}

int ProcessImpl::parseControlCursorVisibility(const uint8_t* body, int length) {
    if (body == nullptr || length < 4) return 0;
    // The flag is byte 1, not byte 0: a body of 1, 0, 0, 0 hides the cursor.
    if (m_callback) m_callback->onProcessCursorVisibility(body[1] != 0);
    return length;
}

int ProcessImpl::parseControlCursorPos(const uint8_t* body, int length) {
    if (body == nullptr || length < 8) return 0;
    if (m_callback) m_callback->onProcessCursorPos(readFloat(body), readFloat(body + 4));
    return length;
}

int ProcessImpl::parseControlAudioStreamIn(const uint8_t* body, int length) {
    if (body == nullptr || length < 8) return 0;
    const int streamId = body[0];
    bool first = false;
    // Asked before anything else, so a refused stream raises no notice and makes no decoder. The
    // flag set through the second argument limits the warning to one line, however many ids the
    // server goes on to announce.
    if (m_audioStreams.refuses(streamId, &first)) {
        if (first)
            gameLog(kLogWarning, kStreamIn,
                    "audio stream %d refused: %zu streams are open, further ones are refused without a line",
                    streamId, m_audioStreams.size());
        return length;
    }
    gameLog(kLogInfo, kStreamIn, "audio stream %d in", streamId);
    // Every codec value but 1 becomes 0, which createAudioProcessors turns down, so codec 2 ends
    // as a logged failure and not as an open stream.
    const int codec = body[1] == 1 ? 1 : 0;
    const int channels = body[2];
    // A rate above the int range turns negative here, 0xFFFFFFFF into -1, and then fails the
    // sampleRate <= 0 test in createAudioProcessors.
    const int sampleRate = static_cast<int>(frame::readU32(body + 4));
    if (!createAudioProcessors(streamId, codec, channels, sampleRate, m_audioBitRate))
        gameLog(kLogError, kStreamIn, "create audio processor failed");
    return length;
}

// Works in a fixed order: check the values, tell the owner, make the decoder, open it, and
// register it last. A decoder that fails on the way is freed by its unique_ptr and never enters
// m_audioStreams.
bool ProcessImpl::createAudioProcessors(int streamId, int codec, int channels, int sampleRate, int bitRate) {
    if (streamId < 0 || codec == 0 || channels < 1 || channels > kMaxAudioChannels || sampleRate <= 0)
        return false;
    // The owner is told before a decoder exists, so this notice comes ahead of the stream's first
    // decoded data. If making or opening the decoder then fails, the notice is already out and
    // only the log and the report tell of the failure.
    if (m_callback)
        m_callback->onProcessAudioStreamIn(streamId, codec, 2, channels, 3, 0, sampleRate, bitRate);
    std::unique_ptr<GameAudioStreamDecoder> decoder = makeGameAudioStreamDecoder();
    if (!decoder) {
        gameLog(kLogFatal, kCreateAudio, "create audio decoder failed, no enough memory");
        gameReportError(kProcessModule, kProcessAudioDecoderMemory, 0,
                        "create audio decoder failed, no enough memory");
        return false;
    }
    // Passing this makes the session the decoder's sink: decoded frames come back through
    // onAudioFrameDecoded, so the session has to outlive the decoder.
    if (!decoder->open(streamId, codec, channels, sampleRate, this)) {
        gameLog(kLogError, kCreateAudio, "audio decoder open failed");
        gameReportError(kProcessModule, kProcessAudioDecoderOpen, 0, "open audio decoder failed");
        return false;
    }
    // A stream announced twice keeps only the newest decoder.
    m_audioStreams.add(streamId, std::move(decoder), m_proto.load());
    return true;
}

int ProcessImpl::parseControlAudioStreamOut(const uint8_t* body, int length) {
    if (body == nullptr || length < 4) return 0;
    const int streamId = body[0];
    gameLog(kLogInfo, kStreamOut, "audio stream %d out", streamId);
    // The removal stands first in the condition so that it runs even without a callback. Its
    // result keeps the notice to streams that were really open; an unknown id is dropped with only
    // the log line above.
    if (m_audioStreams.remove(streamId, m_proto.load()) && m_callback)
        m_callback->onProcessAudioStreamOut(streamId);
    return length;
}

// Sorts the reason into three groups: the two upload results, which raise only an upload notice,
// the normal ends, and the abnormal ends, which are also reported. Each path raises at most one
// notice.
int ProcessImpl::parseControlExitGame(const uint8_t* body, int length) {
    if (body == nullptr || length < 8) return 0;
    const uint32_t reason = frame::readU32(body);
    const int running = body[4];
    if (reason == kDocUploaded) {
        if (m_callback) m_callback->onProcessDocUpload(kProcessModule, 0, 0, "");
        return length;
    }
    if (reason == kDocUploadFailed) {
        // The text reduces the running byte to 0 or 1, while the report and the notice below carry
        // the raw byte as their detail code.
        const std::string text = std::string("doc upload failed, game started=") + (running != 0 ? "1" : "0");
        gameLog(kLogError, kExitGameFn, "%s", text.c_str());
        gameReportError(kProcessModule, kProcessDocUploadFailed, running, "%s", text.c_str());
        if (m_callback)
            m_callback->onProcessDocUpload(kProcessModule, kProcessDocUploadFailed, running, text.c_str());
        return length;
    }
    const std::string text = "game exit, reason " + std::to_string(reason);
    gameLog(kLogInfo, kExitGameFn, "%s", text.c_str());
    // The text is built from the unsigned reason and the code from a signed one, so they differ
    // for large values: 0xFFFFFFFF reads "reason 4294967295" but is passed as -1.
    const int subCode = static_cast<int>(reason);
    if (normalExit(reason)) {
        if (m_callback) m_callback->onProcessEnd(kProcessModule, 0, subCode, text.c_str());
    } else {
        gameReportError(kProcessModule, kProcessGameEnd, subCode, "%s", text.c_str());
        if (m_callback) m_callback->onProcessEnd(kProcessModule, kProcessGameEnd, subCode, text.c_str());
    }
    return length;
}

// The server's answer to an auto-tuning request: the stream it now sends,
// and whether that is the fastest it can offer (then it becomes the game's
// recommendation).
int ProcessImpl::parseControlVideoAutoTuning(const uint8_t* body, int length) {
    if (body == nullptr || length < 8) return 0;
    // The atomic load takes a shared reference of its own, so the tuning object stays alive
    // through this call even if another thread replaces m_tuning meanwhile.
    if (auto tuning = std::atomic_load(&m_tuning)) tuning->parseControlVideoAutoTuning(body, length);
    // A rate of 0 names no stream; the session keeps the one it has.
    const uint16_t fps = frame::readU16(body);
    if (fps != 0) m_fps.store(fps);
    return length;
}

int ProcessImpl::parseControlCursorImgNew(const uint8_t* body, int length) {
    // Only the size is checked here. The body goes to the owner undecoded, with its full length.
    if (body == nullptr || length < 36) return 0;
    gameLog(kLogInfo, kCursorNew, "cursor rgba data len:%u", static_cast<unsigned>(length));
    if (m_callback) m_callback->onProcessCursorImageNew(body, length);
    return length;
}

int ProcessImpl::parseControlCursorImgIndex(const uint8_t* body, int length) {
    if (body == nullptr || length < 4) return 0;
    const uint32_t index = frame::readU32(body);
    gameLog(kLogInfo, kCursorIndex, "hcursor index:0x%x", index);
    if (m_callback) m_callback->onProcessCursorImageIndex(static_cast<int>(index));
    return length;
}

int ProcessImpl::parseControlHiJackUrl(const uint8_t* body, int length) {
    if (body == nullptr || length < 4) return 0;
    const uint32_t n = frame::readU32(body);
    // The declared text length plus its own 4 bytes must match the body exactly, in both
    // directions. Declaring 18 for a 19-byte URL gives 22 against 23 and is refused. The sum is
    // made in 64 bits so that a huge length cannot wrap.
    if (static_cast<uint64_t>(n) + 4 != static_cast<uint64_t>(length)) {
        gameLog(kLogInfo, kUrl, "url len:%u,data len:%u", n, static_cast<unsigned>(length));
        return 0;
    }
    // The owner opens what it is given: only a web address is handed on.
    if (!isWebUrl(body + 4, n)) {
        gameLog(kLogWarning, kUrl, "url of %u bytes refused: not http or https", n);
        return 0;
    }
    // The owner gets the whole body, so the text starts at offset 4, after its length field.
    if (m_callback) m_callback->onProcessHiJackUrl(body, length);
    // A URL that was handed on returns 0 just as a refused one does; onControl treats both alike,
    // since it warns only below 0.
    return 0;
}

int ProcessImpl::parseControlMicrophoneState(const uint8_t* body, int length) {
    if (body == nullptr || length < 4) return 0;
    gameLog(kLogInfo, kMicrophone, "Open:0x%x", body[0]);
    if (m_callback) m_callback->onProcessMicrophoneState(body[0] != 0);
    return length;
}

// ---- IME handlers ---------------------------------------------------------------

int ProcessImpl::parseImeEnableStat(const uint8_t* body, int length) {
    if (body == nullptr || length < 4) return 0;
    if (m_callback) m_callback->onProcessImeEnableStat(body[0] != 0);
    return length;
}

int ProcessImpl::parseImeCompositionPos(const uint8_t* body, int length) {
    // Three floats are read, 12 bytes, but the message must have 16. A 12-byte body is refused and
    // shows up in the log through onIme.
    if (body == nullptr || length < 16) return 0;
    if (m_callback)
        m_callback->onProcessImeCompositionPos(readFloat(body), readFloat(body + 4), readFloat(body + 8));
    return length;
}

// ---- decoded audio --------------------------------------------------------------

void ProcessImpl::onAudioFrameDecoded(int streamId, int format, int channels, int, int, int sampleRate,
                                      const void** data, int* length) {
    // Only format 2 with a non-empty first plane goes on; the two unnamed arguments are ignored.
    // The values 2, 3 and 0 passed below are the same as in the stream-in notice, so the owner
    // sees one description of the stream in both places.
    if (format != 2 || data == nullptr || length == nullptr || length[0] < 1 || m_callback == nullptr) return;
    m_callback->onProcessAudioData(streamId, m_audioFlag, 2, channels, 3, 0, sampleRate, m_audioBitRate, data,
                                   length);
}

}  // namespace cg::client::game
