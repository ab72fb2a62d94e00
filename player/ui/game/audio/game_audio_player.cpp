/*
 * Puts a format check in front of a WaveOutPlayer. The fields are set before the output opens, so
 * close serves both as the normal end and as the undoing of a failed open.
 */
#include "player/ui/game/audio/game_audio_player.h"

#include "player/ui/game/audio/audio_wave_out_player.h"

#include <new>

GameAudioPlayer::GameAudioPlayer() = default;

// Defined here because unique_ptr needs the complete WaveOutPlayer type to delete it, and the
// header only declares it.
GameAudioPlayer::~GameAudioPlayer() = default;

bool GameAudioPlayer::open(int format, int channels, int64_t channelLayout, int sampleRate) {
    if (m_output)
        return format == m_format && channels == m_channels && channelLayout == m_channelLayout &&
               sampleRate == m_sampleRate;
    if (format != kFormatPcm16 || channels < 1 || channels > 16 || sampleRate <= 0) return false;
    m_format = format;
    m_channels = channels;
    m_channelLayout = channelLayout;
    m_sampleRate = sampleRate;
    m_output.reset(new (std::nothrow) WaveOutPlayer);
    if (m_output && m_output->open(channels, sampleRate)) return true;
    // Also covers a failed allocation: m_output is then null and only the fields are zeroed.
    close();
    return false;
}

bool GameAudioPlayer::write(const void** data, const int* length) {
    if (!m_output || !data || !length) return false;
    return m_output->write(data[0], length[0]);
}

void GameAudioPlayer::close() {
    if (m_output) {
        m_output->close();
        m_output.reset();
    }
    m_format = m_channels = m_sampleRate = 0;
    m_channelLayout = 0;
}
