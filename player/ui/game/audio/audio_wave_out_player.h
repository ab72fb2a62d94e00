#pragma once

// Plays one stream of 16-bit interleaved PCM on the default output device.
// An output thread of its own keeps four 4096-byte buffers circulating
// through the device: each buffer that comes back is refilled with exactly
// 4096 bytes from a 16384-byte ring, or played as silence while the ring
// holds less. Writers only ever touch the ring.
//
// Threads: open and close from the owner's threads (serialised by `lock`);
// write from the thread that receives the sound; the device is driven only
// by the output thread. close blocks until the output thread has ended.

#include "platform/audio/audio_system.h"

#include <atomic>
#include <mutex>

class WaveOutPlayer {
public:
    static constexpr int kBufferCount = 4;
    static constexpr int kBufferBytes = 4096;
    static constexpr int64_t kRingBytes = 16384;
    static constexpr int kMinWriteBytes = 16;
    static constexpr int kMaxSampleRate = 96000;

    WaveOutPlayer() = default;
    ~WaveOutPlayer();

    WaveOutPlayer(const WaveOutPlayer&) = delete;
    WaveOutPlayer& operator=(const WaveOutPlayer&) = delete;

    // True while the output thread runs (the values are then ignored).
    // False for channels outside 1..2 or a sample rate outside 1..96000
    // (nothing changes), and when the output thread or the device cannot
    // be set up: the player is then stopped again with 2 channels and
    // 44100 Hz. Returns once the device has been opened or has failed.
    bool open(int channels, int sampleRate);

    // Queues as much of data as the ring has room for, in whole sample
    // frames; the rest is dropped. False when stopped, data is null, length
    // is below 16 or the player is closed.
    bool write(const void* data, int length);

    // Stops the output thread and waits for it; frees what open made.
    void close();

    int channels() const { return m_channels; }
    int sampleRate() const { return m_sampleRate; }
    bool stopped() const { return m_stopped.load(); }

private:
    struct Context;
    void outputThread(Context* context);

    std::atomic<bool> m_stopped{true};
    std::mutex m_lock;  // guards open and close
    std::atomic<Context*> m_context{nullptr};
    int m_channels = 2;
    int m_sampleRate = 44100;
};
