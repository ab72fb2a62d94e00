/*
 * Turns a TCP byte stream, which arrives in blocks of varying size, into whole frames and hands
 * their payloads to listeners. appendCacheAndCheck adds a block to the cache; consumeFrames then
 * finds a complete frame, brings it to the front, dispatches it and moves m_head past it. The
 * frame is removed after its listeners return, because they get pointers into the cache. Bytes
 * that begin no frame are skipped, and damaged frames are counted and dropped, so reading
 * continues behind them. m_receiveTimeMs, -1 when unset, belongs to the frame being read.
 */
#include "gamelink/game/frame_reader.h"

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/game_services.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace cg::client::game {

namespace {

constexpr const char* kAppend = "cg::client::game::GameProtocol::appendCacheAndCheck";
constexpr const char* kResolve = "cg::client::game::GameProtocol::checkAndResolveCGSProtocolHeader";
constexpr const char* kParse = "cg::client::game::GameProtocol::parseCGS";
constexpr const char* kConsume = "cg::client::game::GameProtocol::onRecv";

// The low byte of the magic as it stands first on the wire.
constexpr int kMagicFirstByte = frame::kMagic & 0xFF;

// Whether a header at p (at least 16 bytes) begins a frame the reader takes.
bool beginsFrame(const uint8_t* p, uint32_t* total) {
    if (frame::readU32(p + frame::kOffsetMagic) != frame::kMagic ||
        frame::readU32(p + frame::kOffsetVersion) != frame::kVersion)
        return false;
    // A huge corrupt length has to be refused here; otherwise the scan would hold the cache and
    // wait for that many bytes.
    const uint32_t length = frame::readU32(p + frame::kOffsetLength);
    // A total below the envelope cannot hold its own trailer.
    if (length < frame::kEnvelopeLength || length > frame::kMaxReadLength) return false;
    *total = length;
    return true;
}

// The size is read again on each pass, so a listener added to this same list during the loop is
// called for the current frame too.
template <typename List, typename Call>
void dispatch(const List& list, Call call) {
    // By index: a control listener may add to the audio list while called.
    for (size_t i = 0; i < list.size(); ++i) call(list[i]);
}

}  // namespace

// The lists hold plain pointers, so this forgets the listeners without deleting them.
void GameProtocolListeners::clear() {
    data.clear();
    control.clear();
    audio.clear();
    video.clear();
    output.clear();
    crypto.clear();
    ime.clear();
}

GameFrameReader::GameFrameReader(const GameProtocolListeners& listeners) : m_listeners(listeners) {}

// Removal just advances m_head, so no bytes move. A count beyond the remaining bytes is cut to
// them, which keeps m_head within the cache. Once everything is consumed, both go back to the
// start and the space is reused.
void GameFrameReader::consumeFront(size_t count) {
    m_head += count < size() ? count : size();
    if (m_head == m_cache.size()) {
        m_cache.clear();
        m_head = 0;
    }
}

// Drops a frame in progress together with its receive time, and lets the next drop be logged
// again. The drop totals and m_dumpDone are kept.
void GameFrameReader::clear() {
    m_cache.clear();
    m_head = 0;
    m_receiveTimeMs = -1;
    m_inDropRun = false;
}

// Returns true only for the first drop of a run, which tells the caller to log it. A run spans the
// different reasons and ends with a dispatched frame or clear, so a stream of bad frames gives one
// line while the counters still count each frame.
bool GameFrameReader::countDrop(DropReason reason) {
    m_drops[reason].fetch_add(1, std::memory_order_relaxed);
    if (m_inDropRun) return false;
    m_inDropRun = true;
    return true;
}

// The counters are loaded one by one, so a drop counted meanwhile may be in one value and not yet
// in another.
GameFrameDrops GameFrameReader::drops() const {
    GameFrameDrops d;
    d.badTrailer = m_drops[kDropBadTrailer].load(std::memory_order_relaxed);
    d.badLengths = m_drops[kDropBadLengths].load(std::memory_order_relaxed);
    d.badVersion = m_drops[kDropBadVersion].load(std::memory_order_relaxed);
    d.unknownType = m_drops[kDropUnknownType].load(std::memory_order_relaxed);
    return d;
}

bool GameFrameReader::appendCacheAndCheck(const uint8_t* data, int length) {
    // Nothing to add counts as success, and the cache stays as it is.
    if (data == nullptr || length < 1) return true;
    // The consumed front is dropped only when the block would not fit
    // behind it, so the remainder of a frame in progress moves once per
    // fill of the cache's capacity rather than once per block.
    if (m_head > 0 && m_cache.size() + static_cast<size_t>(length) > m_cache.capacity()) {
        m_cache.erase(m_cache.begin(), m_cache.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    const size_t before = m_cache.size();
    // The handler is empty because the size comparison below detects the failure: without memory
    // nothing was added, and after equals before.
    try {
        m_cache.insert(m_cache.end(), data, data + length);
    } catch (const std::bad_alloc&) {
    }
    const size_t after = m_cache.size();
    if (after != before + static_cast<size_t>(length)) {
        // Read before the log call, which may itself change errno.
        const int error = errno;
        gameLog(
            kLogError, kAppend,
            "std::string::append error, tcp_recv_cache len before append %zu, data len %d, tcp_recv_cache "
            "len after append %zu",
            before, length, after);
        gameReportError(kModuleApplication, kAppCacheAppendFailed, error,
                        "std::string::append error, tcp_recv_cache len before append %zu, data len %d, "
                        "tcp_recv_cache len after append %zu",
                        before, length, after);
        // The block is lost, so the bytes that follow would not continue the cached frame; the
        // remainder is discarded and the scan has to find a new frame start.
        clear();
        return false;
    }
    if (m_cache.back() != data[length - 1]) {
        const int error = errno;
        gameLog(
            kLogError, kAppend,
            "std::string::append error, we find tcp_recv_cache's last char %hhu is not equal to data's last "
            "char %hhu",
            m_cache.back(), data[length - 1]);
        gameReportError(kModuleApplication, kAppCacheAppendFailed, error,
                        "std::string::append error, we find tcp_recv_cache's last char %hhu is not equal to "
                        "data's last char %hhu",
                        m_cache.back(), data[length - 1]);
        clear();
        return false;
    }
    return true;
}

// Handles as many complete frames as the cache holds, so one block may lead to several dispatches
// or to none. block is passed along just for the diagnostic dump of the newest data.
void GameFrameReader::consumeFrames(const uint8_t* block, int blockLength) {
    while (size() > 0) {
        if (!checkAndResolveCGSProtocolHeader(block, blockLength)) return;
        const int64_t consumed = parseCGS();
        // A negative result means parseCGS has already cleared the cache. A dropped frame still
        // returns its full length and is skipped like a dispatched one.
        if (consumed < 0) {
            gameLog(kLogWarning, kConsume, "protocol error");
            return;
        }
        consumeFront(static_cast<size_t>(consumed));
    }
}

// Called when the front of the cache begins no acceptable frame. A wrong version is logged; a
// right magic and version with a length out of range returns without a line. A wrong magic is
// logged and reported, and the block goes to m_protoStream until that returns true once.
void GameFrameReader::reportFrontMismatch(const uint8_t* front, const uint8_t* block, int blockLength) {
    const uint32_t magic = frame::readU32(front + frame::kOffsetMagic);
    if (magic == frame::kMagic) {
        const uint32_t version = frame::readU32(front + frame::kOffsetVersion);
        if (version != frame::kVersion)
            gameLog(kLogError, kResolve, "message version not match expect %u but actual %u", frame::kVersion,
                    version);
        return;
    }
    gameLog(kLogError, kResolve, "magic number checked failed, expect 0x%X rather than 0x%x", frame::kMagic,
            magic);
    gameReportError(kProcessModule, kProcessBadFrameMagic, 0,
                    "magic number checked failed, expect 0x%X rather than 0x%x", frame::kMagic, magic);
    if (!m_dumpDone && m_protoStream && block != nullptr && blockLength > 0)
        m_dumpDone = m_protoStream(block, blockLength);
}

// Returns true with a complete frame at the front of the cache, its trailer checked. Returns false
// when more bytes are needed; what may still become a frame then stays cached for the next block.
bool GameFrameReader::checkAndResolveCGSProtocolHeader(const uint8_t* block, int blockLength) {
    bool tooLongLogged = false;
    for (;;) {
        const size_t n = size();
        // A position is tested only if more than a header's length of bytes lies from it onward,
        // so beginsFrame never reads past the cache.
        if (n <= frame::kHeaderLength) return false;
        if (n > frame::kMaxReadLength && !tooLongLogged) {
            gameLog(kLogWarning, kResolve, "_net_client_recv_cache too long");
            tooLongLogged = true;
        }
        const uint8_t* p = data();
        // With a 16-byte header and n = 100, positions 0 to 83 are scanned.
        const size_t end = n - frame::kHeaderLength;  // positions scanned: [0, end)
        bool rescan = false;
        size_t i = 0;
        while (i < end) {
            uint32_t total = 0;
            if (beginsFrame(p + i, &total)) {
                // The frame is still incomplete. The junk before it goes, and the time is taken at
                // this first sight and kept over later calls, so it does not move to the block
                // that completes the frame.
                if (n - i < total) {
                    consumeFront(i);
                    if (m_receiveTimeMs < 0) m_receiveTimeMs = gameTimeMs();
                    return false;
                }
                // The last 8 bytes repeat the total length and end with the tail magic. Both must
                // match, since a header pattern can also occur by chance inside other data.
                const uint32_t trailerLength = frame::readU32(p + i + total - 8);
                const uint32_t tail = frame::readU32(p + i + total - 4);
                if (trailerLength == total && tail == frame::kTailMagic) {
                    consumeFront(i);
                    return true;
                }
                if (countDrop(kDropBadTrailer))
                    gameLog(kLogError, kResolve, "magic number checked failed, expect 0x%X rather than 0x%x",
                            frame::kTailMagic, tail);
                // The bytes after the bad frame are scanned at once: a valid
                // frame already held must not wait for the next block.
                consumeFront(i + total);
                m_receiveTimeMs = -1;
                // consumeFront has moved the data, so p, n and end no longer fit; the outer loop
                // computes them again.
                rescan = true;
                break;
            }
            // Only the front is reported, so a long stretch of junk does not give a line for each
            // candidate position.
            if (i == 0) reportFrontMismatch(p, block, blockLength);
            // Only a byte equal to the magic's first byte can begin a frame.
            const void* next = std::memchr(p + i + 1, kMagicFirstByte, end - i - 1);
            i = next ? static_cast<size_t>(static_cast<const uint8_t*>(next) - p) : end;
        }
        if (rescan) continue;
        // Nothing begins a frame before the last 16 bytes.
        consumeFront(end);
        return false;
    }
}

// Expects a complete frame at the front, as the scan leaves it. Returns its total length whether
// it was dispatched or dropped, or -1 after clearing the cache; int64_t holds every uint32_t
// length beside that -1.
int64_t GameFrameReader::parseCGS() {
    const uint8_t* f = data();
    const uint32_t total = frame::readU32(f + frame::kOffsetLength);
    const uint32_t type = frame::readU32(f + frame::kOffsetType);
    // Still unset when the frame arrived complete in the cache; a frame seen earlier in part keeps
    // its first time.
    if (m_receiveTimeMs < 0) m_receiveTimeMs = gameTimeMs();
    if (total < frame::kEnvelopeLength || total > size()) {
        // The scan never lets such a frame through; kept so a change there
        // cannot make the reader read outside its cache.
        gameLog(kLogWarning, kParse, "parse message type %u, length %u, failed", type, total);
        clear();
        return -1;
    }
    // Cannot wrap, because a total below the envelope was refused above.
    const uint32_t payloadLength = total - frame::kEnvelopeLength;
    const uint8_t* payload = f + frame::kHeaderLength;
    // Set by every case that drops the frame.
    DropReason dropped = kDropReasons;
    bool taken = false;  // dispatched to its listeners
    switch (type) {
        case frame::kServerVideo:
            // The size test must come first: it keeps the length read inside the payload and the
            // unsigned subtraction from wrapping. onVideo gets no length, so this is where the
            // inner length is matched with the bytes received.
            if (payloadLength >= frame::kVideoHeaderLength &&
                frame::readU32(payload + frame::kVideoOffsetDataLength) ==
                    payloadLength - frame::kVideoHeaderLength) {
                const uint16_t version = frame::readU16(payload);
                // A wrong version is counted and logged here with its own text. dropped keeps its
                // initial value and taken stays false, so the code after the switch neither counts
                // the frame twice nor ends the drop run.
                if (version != frame::kVideoHeaderVersion) {
                    if (countDrop(kDropBadVersion))
                        gameLog(kLogError, kParse, "video protocol not match expect %u but actual %u",
                                frame::kVideoHeaderVersion, version);
                    break;
                }
                // Copied first, so the listeners get the same time even if the member changes
                // while they are called.
                const int64_t receiveTime = m_receiveTimeMs;
                dispatch(m_listeners.video,
                         [&](GameProtocolVideoListener* l) { l->onVideo(payload, receiveTime); });
                taken = true;
            } else {
                dropped = kDropBadLengths;
            }
            break;
        case frame::kServerAudio:
            // Same order as for video: the size test protects the read and the subtraction.
            if (payloadLength >= frame::kAudioHeaderLength &&
                frame::readU32(payload + frame::kAudioOffsetDataLength) ==
                    payloadLength - frame::kAudioHeaderLength) {
                const uint16_t version = frame::readU16(payload);
                if (version != frame::kAudioHeaderVersion) {
                    if (countDrop(kDropBadVersion))
                        gameLog(kLogError, kParse, "audio protocol not match expect %u but actual %u",
                                frame::kAudioHeaderVersion, version);
                    break;
                }
                dispatch(m_listeners.audio, [&](GameProtocolAudioListener* l) { l->onAudio(payload); });
                taken = true;
            } else {
                dropped = kDropBadLengths;
            }
            break;
        case frame::kServerControl:
        case frame::kServerOutput:
        case frame::kServerCrypto:
        case frame::kServerIme:
            // These four types share a body header with a 16-bit length at offset 2. It is
            // compared at full width, so a body of more than 65535 bytes never matches and is
            // dropped.
            if (payloadLength < frame::kBodyHeaderLength ||
                frame::readU16(payload + 2) != payloadLength - frame::kBodyHeaderLength) {
                dropped = kDropBadLengths;
                break;
            }
            if (type == frame::kServerControl)
                dispatch(m_listeners.control, [&](GameProtocolControlListener* l) { l->onControl(payload); });
            else if (type == frame::kServerOutput)
                dispatch(m_listeners.output, [&](GameProtocolOutputListener* l) { l->onOutput(payload); });
            else if (type == frame::kServerCrypto)
                dispatch(m_listeners.crypto, [&](GameProtocolCryptoListener* l) { l->onEncrypt(payload); });
            else
                dispatch(m_listeners.ime, [&](GameProtocolImeListener* l) { l->onIme(payload); });
            taken = true;
            break;
        default:
            // The envelope was intact, so the frame's end is known and the stream stays aligned
            // after it is skipped.
            dropped = kDropUnknownType;
            break;
    }
    // kDropReasons stands for no drop here, or for a version drop that has already been counted.
    if (dropped != kDropReasons) {
        if (countDrop(dropped))
            gameLog(kLogWarning, kParse,
                    "dropped frame of type %u, length %u: %s; %llu frames dropped so far", type, total,
                    dropped == kDropBadLengths ? "inner lengths do not add up" : "unknown type",
                    static_cast<unsigned long long>(drops().total()));
    } else if (taken) {
        m_inDropRun = false;  // the next drop starts a run
    }
    // Cleared so that the next frame gets its own time instead of inheriting this one's.
    m_receiveTimeMs = -1;
    return total;
}

}  // namespace cg::client::game
