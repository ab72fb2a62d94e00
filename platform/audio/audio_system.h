#pragma once

// Sound devices as the player uses them: one waveform output per game audio
// stream, fed with a fixed set of buffers in turn, and the default recording
// device, read in pull mode. The system implementation is Qt Multimedia
// (QAudioOutput, QAudioInput, QAudioDeviceInfo); tests install their own
// (a recording output, an injectable input, a fake device list), since the
// build machines have no sound card.
//
// Threads: see each interface. audioSystem() may be called from any thread.

#include <QAudioFormat>
#include <QIODevice>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace morva::platform::audio {

// Interleaved PCM; the player only ever asks for 16-bit samples.
struct PcmFormat {
    int channels = 2;
    int sampleRate = 44100;
    int bitsPerSample = 16;
};

// One output stream on the default output device, in the manner of waveOut:
// the owner queues numbered buffers and hears back, for each, once the
// device has consumed it; then it refills and queues that buffer again.
//
// Threads: every call comes from the owner's thread. `done` runs on a thread
// of the device's own and must only hand the index on (post it).
class IAudioOutput {
public:
    using BufferDone = std::function<void(int index)>;
    virtual ~IAudioOutput() = default;

    // False when there is no output device or it refuses the format.
    virtual bool open(const PcmFormat& format, BufferDone done) = 0;
    // Queues a copy of the buffer; false when not open.
    virtual bool write(int index, const uint8_t* data, size_t length) = 0;
    // Drops every queued buffer; no `done` follows for them.
    virtual void reset() = 0;
    // Stops the device; no `done` runs once close has returned.
    virtual void close() = 0;
};

// One capture stream of the default recording device, in the manner of
// QAudioInput in pull mode. Used on one thread (the one that made it).
class IAudioInput {
public:
    virtual ~IAudioInput() = default;
    // Starts capture; the device emits readyRead as data comes and stays
    // owned by the input. Null when no device delivers.
    virtual QIODevice* start() = 0;
    // Stops capture; the device returned by start is no longer read.
    virtual void stop() = 0;
};

class IAudioSystem {
public:
    virtual ~IAudioSystem() = default;

    // A closed output on the default output device; never null.
    virtual std::unique_ptr<IAudioOutput> createOutput() = 0;

    // The default recording device and what it takes.
    virtual bool hasDefaultInput() = 0;
    virtual bool isInputFormatSupported(const QAudioFormat& format) = 0;
    virtual QAudioFormat nearestInputFormat(const QAudioFormat& format) = 0;
    // Recording devices present now (any may be the default).
    virtual int inputDeviceCount() = 0;
    // A stopped input on the default recording device with that format.
    virtual std::unique_ptr<IAudioInput> createInput(const QAudioFormat& format) = 0;
};

// The installed system, else the Qt one.
IAudioSystem& audioSystem();
// Installs a system for tests (not owned); null goes back to Qt. Call while
// no audio is in use.
void setAudioSystem(IAudioSystem* system);

}  // namespace morva::platform::audio
