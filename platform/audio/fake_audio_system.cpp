/*
 * Replaces the sound hardware with in-memory state that tests can drive. Outputs made by
 * createOutput pass their calls to one shared OutputRecord: open admits an output, queue copies
 * its buffers in, and playOne, called by a test or by the real-time thread, moves the front buffer
 * to the played bytes and reports it done. For capture, a started FakeAudioInput registers its
 * PushDevice with the system, and pushInput feeds that device until the input stops. Condition
 * variables signal the changes that the wait methods look for.
 */
#include "platform/audio/fake_audio_system.h"

#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace morva::platform::audio {

// ---- OutputRecord -------------------------------------------------------

class RecordingAudioOutput : public IAudioOutput {
public:
    explicit RecordingAudioOutput(OutputRecord& record) : m_record(record) {}
    ~RecordingAudioOutput() override { close(); }
    bool open(const PcmFormat& format, BufferDone done) override {
        m_opened = m_record.open(format, std::move(done));
        return m_opened;
    }
    bool write(int index, const uint8_t* data, size_t length) override {
        return m_opened && m_record.queue(index, data, length);
    }
    void reset() override {
        if (m_opened) m_record.reset();
    }
    void close() override {
        if (m_opened) m_record.close();
        m_opened = false;
    }

private:
    OutputRecord& m_record;
    // Keeps an output that failed to open from queuing to, resetting or closing the shared record,
    // which another output may be using.
    bool m_opened = false;
};

OutputRecord::~OutputRecord() { stopRealTime(); }

void OutputRecord::setFailOpen(bool fail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failOpen = fail;
}

bool OutputRecord::open(const PcmFormat& format, IAudioOutput::BufferDone done) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One output at a time: a second open fails until the first has closed. Played bytes and the
    // counters carry over from one open to the next, while the queue starts empty.
    if (m_failOpen || m_open) return false;
    m_open = true;
    ++m_opens;
    m_format = format;
    m_done = std::move(done);
    m_queued.clear();
    m_changed.notify_all();
    return true;
}

bool OutputRecord::queue(int index, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return false;
    m_queued.emplace_back(index, std::vector<uint8_t>(data, data + length));
    m_changed.notify_all();
    return true;
}

void OutputRecord::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued.clear();
}

// Clearing m_open first makes queue refuse buffers and keeps playOne from taking another; the wait
// then lets running done calls finish. So done must not close the output itself: its own call
// holds m_inDone above 0 and the wait would not end.
void OutputRecord::close() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_open = false;
    m_changed.wait(lock, [&] { return m_inDone == 0; });
    // Counted after the wait, so waitForClosed doesn't report a close while its done calls still
    // run.
    ++m_closes;
    m_queued.clear();
    m_done = nullptr;
    m_changed.notify_all();
}

bool OutputRecord::playOne(int timeoutMs) {
    int index;
    IAudioOutput::BufferDone done;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return m_open && !m_queued.empty(); }))
            return false;
        auto& [i, bytes] = m_queued.front();
        index = i;
        m_played.insert(m_played.end(), bytes.begin(), bytes.end());
        m_playedSizes.push_back(bytes.size());
        m_queued.pop_front();
        done = m_done;
        // Raised under the same lock as the pop, so close can't slip in between taking the buffer
        // and calling done.
        ++m_inDone;
        m_changed.notify_all();
    }
    // Called without m_mutex, because done may queue the next buffer, which takes the lock.
    if (done) done(index);
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inDone;
    m_changed.notify_all();
    return true;
}

void OutputRecord::startRealTime() {
    // Assigning to a thread that is still joinable would terminate the program, so an earlier loop
    // is joined first. The flag is cleared after that, or the old loop could miss its stop.
    stopRealTime();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_realTimeStop = false;
    }
    m_realTime = std::thread([this] { realTimeLoop(); });
}

void OutputRecord::stopRealTime() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_realTimeStop = true;
        m_changed.notify_all();
    }
    if (m_realTime.joinable()) m_realTime.join();
}

void OutputRecord::realTimeLoop() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A device plays at its rate: one buffer, then wait its length.
            m_changed.wait_until(lock, next, [&] { return m_realTimeStop; });
            if (m_realTimeStop) return;
        }
        size_t bytes = 0;
        int bytesPerSecond = 1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_open && !m_queued.empty()) bytes = m_queued.front().second.size();
            // Counts two bytes per sample: 2 channels at 44100 Hz give 176400 bytes a second, so a
            // 4096-byte buffer lasts 23219 microseconds. The lower bound of 1 keeps the division
            // below from dividing by zero.
            bytesPerSecond = std::max(1, m_format.channels * m_format.sampleRate * 2);
        }
        // With nothing to play, or when the buffer went away since the look above, try again in 2
        // ms. Counting from now keeps idle time from being made up in a burst.
        if (bytes == 0 || !playOne(0)) {
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            continue;
        }
        // Added to the previous deadline, not to the current time, so time spent in done doesn't
        // build up as drift.
        next += std::chrono::microseconds(static_cast<int64_t>(bytes) * 1000000 / bytesPerSecond);
    }
}

bool OutputRecord::waitForQueued(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_queued.size() >= count; });
}

bool OutputRecord::waitForClosed(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_closes >= count; });
}

std::vector<uint8_t> OutputRecord::played() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_played;
}

std::vector<size_t> OutputRecord::playedSizes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_playedSizes;
}

PcmFormat OutputRecord::format() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_format;
}

int OutputRecord::opens() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opens;
}

int OutputRecord::closes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closes;
}

bool OutputRecord::isOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

// ---- PushDevice ---------------------------------------------------------

PushDevice::PushDevice() { open(QIODevice::ReadOnly); }

void PushDevice::push(const QByteArray& bytes) {
    {
        QMutexLocker lock(&m_mutex);
        m_pending.append(bytes);
    }
    // Emitted after the lock is released: a directly connected slot may read at once, and readData
    // takes the same non-recursive mutex.
    emit readyRead();
}

qint64 PushDevice::bytesAvailable() const {
    QMutexLocker lock(&m_mutex);
    // The base class adds the bytes QIODevice has already read ahead into its own buffer, which
    // are no longer in m_pending.
    return m_pending.size() + QIODevice::bytesAvailable();
}

qint64 PushDevice::readData(char* data, qint64 maxSize) {
    QMutexLocker lock(&m_mutex);
    const qint64 n = std::min<qint64>(maxSize, m_pending.size());
    std::memcpy(data, m_pending.constData(), static_cast<size_t>(n));
    m_pending.remove(0, static_cast<int>(n));
    return n;
}

// ---- FakeAudioInput -----------------------------------------------------

class FakeAudioInput : public IAudioInput {
public:
    FakeAudioInput(FakeAudioSystem& system) : m_system(system) {}
    ~FakeAudioInput() override { stop(); }

    QIODevice* start() override {
        stop();
        if (m_system.m_startFails) return nullptr;
        m_device = std::make_unique<PushDevice>();
        m_system.inputStarted(m_device.get());
        // Pushed once the device is registered but before the caller receives it, so a reader that
        // connects afterwards has to check for bytes already waiting.
        const QByteArray early = m_system.takeInputAtStart();
        if (!early.isEmpty()) m_device->push(early);
        return m_device.get();
    }
    void stop() override {
        if (!m_device) return;
        // Unregistered before the device is destroyed, so pushInput can't reach a deleted one.
        m_system.inputStopped(m_device.get());
        m_device.reset();
    }

private:
    FakeAudioSystem& m_system;
    std::unique_ptr<PushDevice> m_device;
};

// ---- FakeAudioSystem ----------------------------------------------------

FakeAudioSystem::FakeAudioSystem() {
    m_supported.setCodec("audio/pcm");
    m_supported.setByteOrder(QAudioFormat::LittleEndian);
    m_supported.setChannelCount(2);
    m_supported.setSampleRate(44100);
    m_supported.setSampleSize(16);
    m_supported.setSampleType(QAudioFormat::SignedInt);
    m_nearest = m_supported;
}

FakeAudioSystem::~FakeAudioSystem() = default;

void FakeAudioSystem::setSupportedInputFormat(const QAudioFormat& format) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_supported = format;
    // Overwrites the nearest format too, so setNearestInputFormat has to come after this call to
    // have an effect.
    m_nearest = format;
}

void FakeAudioSystem::setNearestInputFormat(const QAudioFormat& format) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nearest = format;
}

bool FakeAudioSystem::isInputFormatSupported(const QAudioFormat& format) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return format == m_supported;
}

QAudioFormat FakeAudioSystem::nearestInputFormat(const QAudioFormat& format) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return format == m_supported ? format : m_nearest;
}

std::unique_ptr<IAudioOutput> FakeAudioSystem::createOutput() {
    return std::make_unique<RecordingAudioOutput>(m_output);
}

std::unique_ptr<IAudioInput> FakeAudioSystem::createInput(const QAudioFormat& format) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastInputFormat = format;
    }
    return std::make_unique<FakeAudioInput>(*this);
}

QAudioFormat FakeAudioSystem::lastInputFormat() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastInputFormat;
}

void FakeAudioSystem::inputStarted(PushDevice* device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_started = device;
    ++m_inputStarts;
    m_changed.notify_all();
}

void FakeAudioSystem::inputStopped(PushDevice* device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another input may have started since: if A starts, then B, stopping A leaves B registered.
    if (m_started == device) m_started = nullptr;
    m_changed.notify_all();
}

PushDevice* FakeAudioSystem::startedInput() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

bool FakeAudioSystem::waitForStartedInput(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_started != nullptr; });
}

void FakeAudioSystem::setInputAtStart(const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inputAtStart = bytes;
}

QByteArray FakeAudioSystem::takeInputAtStart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    QByteArray bytes;
    // The swap leaves m_inputAtStart empty, so the bytes go to one start and not to later ones.
    bytes.swap(m_inputAtStart);
    return bytes;
}

bool FakeAudioSystem::pushInput(const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) return false;
    // Pushed under m_mutex, so inputStopped, and with it the device's destruction, waits until the
    // push is over. Slots connected directly to readyRead run inside this call and must not call
    // methods that take m_mutex again.
    m_started->push(bytes);
    return true;
}

}  // namespace morva::platform::audio
