#pragma once

// The session's audio streams: one decoder per stream id the server
// announced, each also an audio listener of the session's protocol. The
// decoders themselves belong to the audio module, which makes them known
// here with setGameAudioStreamDecoderFactory; the session reaches them only
// through GameAudioStreamDecoder.
//
// Threads: the map is changed on the transport's delivery thread (stream in
// and out) and emptied by close after the transport has stopped. The
// factory may be set from any thread.

#include "gamelink/gamebase/game_protocol_listener.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace cg::client::game {

class GameProtocol;

// Receives each decoded audio frame: data[0] and length[0] are one frame of
// interleaved PCM (format 2), valid during the call; value3 and value0 are 3
// and 0. Called on the delivery thread, inside the decoder's onAudio.
class GameAudioFrameSink {
public:
    virtual void onAudioFrameDecoded(int streamId, int format, int channels, int value3, int value0,
                                     int sampleRate, const void** data, int* length) = 0;

protected:
    ~GameAudioFrameSink() = default;
};

// One stream's decoder as the session drives it.
class GameAudioStreamDecoder : public GameProtocolAudioListener {
public:
    virtual ~GameAudioStreamDecoder() = default;
    // codec 1 is AAC; sink outlives the decoder.
    virtual bool open(int streamId, int codec, int channels, int sampleRate, GameAudioFrameSink* sink) = 0;
    virtual void close() = 0;
};

// Makes a closed decoder, or null when none can be made.
using GameAudioStreamDecoderFactory = std::function<std::unique_ptr<GameAudioStreamDecoder>()>;
// Null (empty) removes the factory; no decoder is then made.
void setGameAudioStreamDecoderFactory(GameAudioStreamDecoderFactory factory);
std::unique_ptr<GameAudioStreamDecoder> makeGameAudioStreamDecoder();

// The map stream id -> decoder (owned), at most kMaxStreams of them: the
// server may announce any id of 0..255, and each decoder holds megabytes.
class AudioStreams {
public:
    // More than a game plays at once (music, effects, voice, ...).
    static constexpr size_t kMaxStreams = 8;

    // Whether a stream announced now must be refused: kMaxStreams other
    // streams are open (a stream already open may be announced again).
    // Counts the refusal; `first` tells whether it is the first since the
    // map was last emptied, for a caller that logs once.
    bool refuses(int streamId, bool* first);
    // Registers an opened decoder for its stream and as an audio listener of
    // proto. A decoder already there for the stream is first unregistered,
    // closed and deleted, so it neither decodes on nor leaks.
    void add(int streamId, std::unique_ptr<GameAudioStreamDecoder> decoder, GameProtocol* proto);
    // Unregisters, closes and deletes the stream's decoder; false when the
    // stream has none.
    bool remove(int streamId, GameProtocol* proto);
    // Every decoder closed and deleted (proto: null when already shut down).
    void clear(GameProtocol* proto);
    size_t size() const { return m_decoders.size(); }
    bool has(int streamId) const { return m_decoders.count(streamId) != 0; }

private:
    std::map<int, std::unique_ptr<GameAudioStreamDecoder>> m_decoders;
    uint64_t m_refused = 0;  // since the map was last emptied
};

}  // namespace cg::client::game
