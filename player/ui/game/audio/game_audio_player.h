#pragma once

// The player of one game audio stream: it checks and keeps the stream's
// format and plays its decoded blocks through a WaveOutPlayer. Sound is
// never resampled or mixed; each stream has its own output. It is the
// output the player program hands the game session driver.
//
// Threads: no lock of its own; the owner (the game manager) calls it under
// its audio lock.

#include "morvacommon/game/game_audio_output.h"

#include <cstdint>
#include <memory>

class WaveOutPlayer;

class GameAudioPlayer : public IGameAudioOutput {
public:
    GameAudioPlayer();
    // The owner calls close first; an output still running is stopped as it
    // is freed.
    ~GameAudioPlayer() override;

    GameAudioPlayer(const GameAudioPlayer&) = delete;
    GameAudioPlayer& operator=(const GameAudioPlayer&) = delete;

    // While open: true when all four values equal the kept ones, else false
    // (nothing changes). Otherwise format must be 2, channels 1..16 and
    // sampleRate above 0; the output then opens with channels and
    // sampleRate, and a failure there (more than two channels, no output
    // device) closes the player again and gives false.
    bool open(int format, int channels, int64_t channelLayout, int sampleRate) override;

    // Writes plane 0 with its size; false while closed.
    bool write(const void** data, const int* length) override;

    // Stops and frees the output; the format fields become 0.
    void close() override;

    int format() const { return m_format; }
    int channels() const { return m_channels; }
    int64_t channelLayout() const { return m_channelLayout; }
    int sampleRate() const { return m_sampleRate; }
    bool isOpen() const { return m_output != nullptr; }

private:
    int m_format = 0;
    int m_channels = 2;
    int64_t m_channelLayout = 3;
    int m_sampleRate = 44100;
    std::unique_ptr<WaveOutPlayer> m_output;
};
