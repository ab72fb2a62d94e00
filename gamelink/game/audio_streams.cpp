/*
 * Keeps one decoder per stream id and makes new ones through a factory that another module
 * installs. The map owns a decoder from the moment it is added, already open, until it is
 * replaced, removed or cleared; meanwhile the protocol has been given a raw pointer to it as a
 * listener.
 */
#include "gamelink/game/audio_streams.h"

#include "gamelink/game/game_protocol.h"

#include <mutex>
#include <new>

namespace cg::client::game {

namespace {
// Made on first use: the audio module installs its factory while the
// library loads, possibly before this file's globals would be constructed.
std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
GameAudioStreamDecoderFactory& factorySlot() {  // guarded by factoryMutex()
    static GameAudioStreamDecoderFactory f;
    return f;
}
}  // namespace

void setGameAudioStreamDecoderFactory(GameAudioStreamDecoderFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factorySlot() = std::move(factory);
}

std::unique_ptr<GameAudioStreamDecoder> makeGameAudioStreamDecoder() {
    GameAudioStreamDecoderFactory factory;
    {
        // The factory is copied out under the lock and called after it, so a slow factory, or one
        // that installs another, neither holds up other threads nor locks the mutex twice.
        std::lock_guard<std::mutex> lock(factoryMutex());
        factory = factorySlot();
    }
    if (!factory) return nullptr;
    return factory();
}

bool AudioStreams::refuses(int streamId, bool* first) {
    if (has(streamId) || m_decoders.size() < kMaxStreams) return false;
    *first = ++m_refused == 1;
    return true;
}

void AudioStreams::add(int streamId, std::unique_ptr<GameAudioStreamDecoder> decoder, GameProtocol* proto) {
    if (!decoder) return;
    remove(streamId, proto);
    GameAudioStreamDecoder* raw = decoder.get();
    m_decoders[streamId] = std::move(decoder);
    if (proto) proto->addAudioListener(raw);
}

bool AudioStreams::remove(int streamId, GameProtocol* proto) {
    auto it = m_decoders.find(streamId);
    if (it == m_decoders.end()) return false;
    std::unique_ptr<GameAudioStreamDecoder> decoder = std::move(it->second);
    // The listener goes before the decoder is closed and destroyed, since the protocol was given
    // the raw pointer.
    if (proto) proto->removeAudioListener(decoder.get());
    m_decoders.erase(it);
    decoder->close();
    return true;
}

void AudioStreams::clear(GameProtocol* proto) {
    for (auto& entry : m_decoders) {
        if (proto) proto->removeAudioListener(entry.second.get());
        entry.second->close();
    }
    m_decoders.clear();
    m_refused = 0;
}

}  // namespace cg::client::game
