#pragma once

// Sound devices for tests, which run on machines without a sound card:
//   - a recording output: it keeps every buffer queued to it and "plays"
//     them on request (playOne) or in real time (startRealTime), recording
//     the bytes in the order they were played;
//   - an injectable input: the test pushes PCM, the capture reads it
//     through a QIODevice that emits readyRead;
//   - a device list the test changes: default input present or not,
//     supported and nearest formats, the count of recording devices.
//
// Threads: every method may be called from any thread. An output's `done`
// runs on the thread that plays (the test's thread for playOne).

#include "platform/audio/audio_system.h"

#include <QMutex>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace morva::platform::audio {

// What happens to the outputs of a FakeAudioSystem (each output in turn).
class OutputRecord {
public:
    ~OutputRecord();

    void setFailOpen(bool fail);
    // Plays the oldest queued buffer: appends its bytes to played(), then
    // reports it done. False when none was queued within timeoutMs.
    bool playOne(int timeoutMs);
    // Plays buffers as a device would, one per buffer duration, until
    // stopRealTime or the record is destroyed.
    void startRealTime();
    void stopRealTime();
    // Waits until at least `count` buffers are queued.
    bool waitForQueued(size_t count, int timeoutMs);
    // Waits until the output has been closed `count` times in all.
    bool waitForClosed(int count, int timeoutMs);

    std::vector<uint8_t> played();
    std::vector<size_t> playedSizes();
    PcmFormat format();
    int opens();
    int closes();
    bool isOpen();

private:
    friend class RecordingAudioOutput;
    bool open(const PcmFormat& format, IAudioOutput::BufferDone done);
    bool queue(int index, const uint8_t* data, size_t length);
    void reset();
    void close();
    void realTimeLoop();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // `done` calls running now; close waits for them, so none runs after it.
    int m_inDone = 0;
    bool m_failOpen = false;
    bool m_open = false;
    int m_opens = 0;
    int m_closes = 0;
    PcmFormat m_format;
    IAudioOutput::BufferDone m_done;
    std::deque<std::pair<int, std::vector<uint8_t>>> m_queued;
    std::vector<uint8_t> m_played;
    std::vector<size_t> m_playedSizes;
    std::thread m_realTime;
    bool m_realTimeStop = false;
};

// The capture device the test pushes PCM into.
class PushDevice : public QIODevice {
public:
    PushDevice();
    // Appends bytes and emits readyRead.
    void push(const QByteArray& bytes);
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    mutable QMutex m_mutex;
    QByteArray m_pending;
};

class FakeAudioSystem : public IAudioSystem {
public:
    FakeAudioSystem();
    ~FakeAudioSystem() override;

    OutputRecord& output() { return m_output; }

    // Device list.
    void setHasDefaultInput(bool has) { m_hasDefaultInput = has; }
    void setInputDeviceCount(int count) { m_inputCount = count; }
    // The one format the input supports, and the nearest it proposes for
    // any other (the supported one by default).
    void setSupportedInputFormat(const QAudioFormat& format);
    void setNearestInputFormat(const QAudioFormat& format);
    // start() of the inputs yields no device while set.
    void setInputStartFails(bool fails) { m_startFails = fails; }
    // Bytes the next started input already holds, signalled inside start()
    // (a real device may deliver before its reader has connected).
    void setInputAtStart(const QByteArray& bytes);

    // The device of the input that is started now; null when none. Stays
    // valid until that input is stopped or destroyed.
    PushDevice* startedInput();
    bool waitForStartedInput(int timeoutMs);
    int inputStarts() const { return m_inputStarts; }
    // Pushes into the started input; false when none is started.
    bool pushInput(const QByteArray& bytes);
    QAudioFormat lastInputFormat();

    std::unique_ptr<IAudioOutput> createOutput() override;
    bool hasDefaultInput() override { return m_hasDefaultInput; }
    bool isInputFormatSupported(const QAudioFormat& format) override;
    QAudioFormat nearestInputFormat(const QAudioFormat& format) override;
    int inputDeviceCount() override { return m_inputCount; }
    std::unique_ptr<IAudioInput> createInput(const QAudioFormat& format) override;

private:
    friend class FakeAudioInput;
    void inputStarted(PushDevice* device);
    void inputStopped(PushDevice* device);
    QByteArray takeInputAtStart();

    OutputRecord m_output;
    std::atomic<bool> m_hasDefaultInput{true};
    std::atomic<int> m_inputCount{1};
    std::atomic<bool> m_startFails{false};
    QByteArray m_inputAtStart;  // under m_mutex
    std::atomic<int> m_inputStarts{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QAudioFormat m_supported;
    QAudioFormat m_nearest;
    QAudioFormat m_lastInputFormat;
    PushDevice* m_started = nullptr;
};

// Installs a FakeAudioSystem as the audio system while it lives.
class ScopedFakeAudioSystem : public FakeAudioSystem {
public:
    ScopedFakeAudioSystem() { setAudioSystem(this); }
    ~ScopedFakeAudioSystem() override { setAudioSystem(nullptr); }
};

}  // namespace morva::platform::audio
