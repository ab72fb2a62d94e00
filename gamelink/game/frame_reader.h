#pragma once

// The reader of the frames the game server sends (frame_format.h): a receive
// cache that every received block is appended to, a scan that finds the next
// frame on its magics, the checks of each frame type and the dispatch to the
// listener lists.
//
// What the reader does with damaged input (it never stops reading):
//   - junk before a frame is removed; when the cache's first bytes are not a
//     frame start, the wrong magic (or version) is logged once for that scan,
//     a wrong magic is reported (7, 60411) and the block that brought it is
//     handed to the protocol-stream writer until one hand-over succeeds;
//   - a header announcing a total length above 0xA00000 or below 24 does not
//     begin a frame, and the scan moves on by one byte;
//   - a frame whose trailer does not match its header is removed with the
//     junk before it, and the scan goes on with the bytes already held;
//   - a frame whose inner lengths do not add up, of an unknown type or of a
//     wrong media version is consumed without dispatch.
// Every frame dropped (a bad trailer included) is counted in drops(); the
// first of each run of drops is logged, and a dispatched frame ends the run,
// so a flood of junk frames costs one line.
// A stream that never forms a frame leaves only its last 16 bytes in the
// cache after each scan; a frame in progress is at most 0xA00000 bytes, so
// the cache never holds more than that plus the block being read.
//
// Threads: one thread at a time (the transport's delivery thread). The
// listener lists are read during consumeFrames and must not be changed by
// another thread meanwhile; a listener may add to a list it is not being
// called from (the audio list from a control call).

#include "gamelink/gamebase/game_protocol_listener.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace cg::client::game {

// The seven ordered lists of non-owning listener pointers of one protocol.
struct GameProtocolListeners {
    std::vector<GameProtocolDataListener*> data;
    std::vector<GameProtocolControlListener*> control;
    std::vector<GameProtocolAudioListener*> audio;
    std::vector<GameProtocolVideoListener*> video;
    std::vector<GameProtocolOutputListener*> output;
    std::vector<GameProtocolCryptoListener*> crypto;
    std::vector<GameProtocolImeListener*> ime;

    void clear();
};

// Receives the raw block in which a frame failed its magic check, for the
// protocol-stream dump; true when the bytes were written. The session binds
// it to its protocol-stream debugger.
using ProtoStreamWriter = std::function<bool(const void* data, int length)>;

// Frames the reader dropped, by reason; counted over the reader's life.
struct GameFrameDrops {
    uint64_t badTrailer = 0;   // the trailer does not match the header
    uint64_t badLengths = 0;   // the inner lengths do not add up
    uint64_t badVersion = 0;   // a video or audio header of another version
    uint64_t unknownType = 0;  // a frame type the client does not know
    uint64_t total() const { return badTrailer + badLengths + badVersion + unknownType; }
};

class GameFrameReader {
public:
    explicit GameFrameReader(const GameProtocolListeners& listeners);

    GameFrameReader(const GameFrameReader&) = delete;
    GameFrameReader& operator=(const GameFrameReader&) = delete;

    // Appends a block (null or length below 1 is ignored: true). False when
    // the append failed; the cache is then empty and the failure reported.
    bool appendCacheAndCheck(const uint8_t* data, int length);

    // Dispatches every complete frame at the front of the cache, in order,
    // and leaves a partial frame (or at most 16 unmatched bytes) in it.
    // `block` is the block appended last (for the protocol-stream dump).
    void consumeFrames(const uint8_t* block, int blockLength);

    // The unconsumed bytes, for the proxy replies read before frames.
    const uint8_t* data() const { return m_cache.data() + m_head; }
    size_t size() const { return m_cache.size() - m_head; }
    void consumeFront(size_t count);
    void clear();

    void setProtoStreamWriter(ProtoStreamWriter writer) { m_protoStream = std::move(writer); }
    // Whether a dump hand-over has succeeded.
    bool dumpDone() const { return m_dumpDone; }

    // Any thread.
    GameFrameDrops drops() const;

private:
    // True with a complete frame at the front of the cache; false to wait.
    bool checkAndResolveCGSProtocolHeader(const uint8_t* block, int blockLength);
    // Reports the mismatch of a scan that begins at the cache's first byte.
    void reportFrontMismatch(const uint8_t* front, const uint8_t* block, int blockLength);
    // Dispatches the front frame; returns its length, or -1 on a length that
    // no frame can have (the cache is then emptied).
    int64_t parseCGS();
    enum DropReason { kDropBadTrailer, kDropBadLengths, kDropBadVersion, kDropUnknownType, kDropReasons };
    // Counts a dropped frame; true when its log line is due (the first of
    // a run).
    bool countDrop(DropReason reason);

    const GameProtocolListeners& m_listeners;
    std::vector<uint8_t> m_cache;
    size_t m_head = 0;             // bytes of m_cache already consumed
    int64_t m_receiveTimeMs = -1;  // first bytes of the frame in progress; -1 for none
    ProtoStreamWriter m_protoStream;
    bool m_dumpDone = false;
    std::atomic<uint64_t> m_drops[kDropReasons] = {};
    bool m_inDropRun = false;  // the last frame taken was dropped
};

}  // namespace cg::client::game
