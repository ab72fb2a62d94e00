/*
 * Decodes the AAC payloads of one audio stream and hands the PCM to the session's sink. onAudio
 * passes a payload to the decoder handle, which calls onPcm during that call for each frame it
 * completes. The frame counter they share tells onAudio whether sound came out. Judged payloads
 * then feed a sliding window of outcomes that can end the stream.
 */
#include "gamelink/audio/game_audio_decoder.h"

#include "gamelink/gamebase/frame_format.h"
#include "gamelink/report/client_name_tables.h"
#include "gamelink/report/report_log.h"

#include <memory>
#include <new>

namespace cg::client::game {

namespace {

// The session makes its stream decoders through the factory; installed
// while the library loads.
const bool kFactoryInstalled = [] {
    // With nothrow, a failed allocation yields an empty pointer instead of an exception.
    setGameAudioStreamDecoderFactory(
        [] { return std::unique_ptr<GameAudioStreamDecoder>(new (std::nothrow) GameAudioDecoder); });
    return true;
}();

}  // namespace

GameAudioDecoder::~GameAudioDecoder() { close(); }

bool GameAudioDecoder::open(int streamId, int codec, int channels, int sampleRate,
                            GameAudioDecoderCallback* callback) {
    if (m_handle || codec != kCodecAac || channels < 1 || channels > kMaxChannels || sampleRate < 1 ||
        !callback)
        return false;
    // Filled in before this object is given out as the callback's user value, because onPcm reads
    // these fields.
    m_streamId = streamId;
    m_codec = codec;
    m_format = kFormatPcm16;
    m_channels = channels;
    m_sampleRate = sampleRate;
    m_callback = callback;
    for (const char* kind : kAudioDecoderKinds) {
        m_handle = audio_decoder_open(kind, streamId, channels, sampleRate, &GameAudioDecoder::onPcm, this);
        if (m_handle) {
            GAMELINK_LOG(REPORT_LOG_INFO, "GameAudioDecoder::open", "open audio decoder %s", kind);
            return true;
        }
    }
    clear();
    return false;
}

bool GameAudioDecoder::recordOutcome(bool failed) {
    // Once the ring is full, the slot at m_next holds the oldest outcome, so its failure leaves
    // the count before the overwrite. Unused slots read as good: on a fresh stream, failures from
    // the first payload on reach the limit at the 96th, not earlier.
    if (m_outcomes[m_next]) --m_failures;
    m_outcomes[m_next] = failed;
    if (failed) ++m_failures;
    m_next = (m_next + 1) % kWindow;
    return m_failures >= kDropFailures;
}

// Nulling the handle makes onAudio ignore later payloads and lets open accept the object again.
void GameAudioDecoder::drop() {
    audio_decoder_close(m_handle);
    m_handle = nullptr;
    GAMELINK_LOG(REPORT_LOG_ERROR, "GameAudioDecoder::onAudio",
                 "audio stream %d keeps failing, its audio is dropped until it is announced again",
                 m_streamId);
}

void GameAudioDecoder::close() {
    if (m_handle) audio_decoder_close(m_handle);
    clear();
}

void GameAudioDecoder::clear() {
    m_handle = nullptr;
    m_streamId = m_codec = m_format = m_channels = m_sampleRate = 0;
    m_callback = nullptr;
    m_failing = false;
    m_framesOut = 0;
    m_outcomes.reset();
    m_next = 0;
    m_failures = 0;
}

void GameAudioDecoder::onAudio(const uint8_t* payload) {
    if (!m_handle || !payload || payload[2] != m_streamId) return;
    const uint32_t length = frame::readU32(payload + frame::kAudioOffsetDataLength);
    if (length < 1) return;
    // Compared after the decode to see whether onPcm ran in between.
    const int framesBefore = m_framesOut;
    const int result =
        audio_decoder_decode(m_handle, payload + frame::kAudioHeaderLength, static_cast<int>(length));
    // Taken without sound: the start of a frame, judged when it completes.
    if (result >= 0 && m_framesOut == framesBefore) return;
    // A server sending junk fails every frame: the first of a run is logged.
    if (result < 0 && !m_failing)
        GAMELINK_LOG(REPORT_LOG_ERROR, "GameAudioDecoder::onAudio", "audio_decoder_decode failed with %d",
                     result);
    // Updated after the log check, which needs the previous state. Payloads without a verdict
    // returned above, so they do not end a run of failures.
    m_failing = result < 0;
    // Dropping waits until the decode call has returned, since closing the handle inside onPcm
    // would destroy a decoder still running.
    if (recordOutcome(result < 0)) drop();
}

void GameAudioDecoder::onPcm(int, const void** planes, int* sizes, void* user) {
    auto* self = static_cast<GameAudioDecoder*>(user);
    ++self->m_framesOut;
    self->m_callback->onAudioFrameDecoded(self->m_streamId, self->m_format, self->m_channels, 3, 0,
                                          self->m_sampleRate, planes, sizes);
}

}  // namespace cg::client::game
