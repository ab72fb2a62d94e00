/*
 * Plays and records PCM through Qt Multimedia and selects the audio system callers get. For
 * playback, write copies a buffer into m_queue on the caller's thread, and a timer on the output's
 * own thread runs pump, which feeds the bytes to Qt and calls done once a buffer is used up. open
 * builds that thread with its Qt objects, and close takes them down again. Recording hands out the
 * device of a QAudioInput. audioSystem returns the installed system, or the Qt one when none is
 * set.
 */
#include "platform/audio/qt_audio_system.h"

#include <QAudioDeviceInfo>
#include <QAudioInput>
#include <QAudioOutput>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace morva::platform::audio {
namespace {

// How often the output thread moves queued buffers into Qt's device buffer,
// milliseconds: well under one 4096-byte buffer (23 ms at 44.1 kHz stereo).
constexpr int kPumpIntervalMs = 5;

// QAudioOutput and its timer live on the output's own thread, which runs a
// Qt event loop; the owner's calls reach it as queued or blocking calls.
class QtAudioOutput : public IAudioOutput {
public:
    ~QtAudioOutput() override { close(); }

    bool open(const PcmFormat& format, BufferDone done) override {
        if (m_thread) return false;
        const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
        const QAudioFormat qt = toQtFormat(format);
        if (device.isNull() || !device.isFormatSupported(qt)) return false;
        // Set before the thread starts, so pump can read it without a lock.
        m_done = std::move(done);
        m_thread = std::make_unique<QThread>();
        m_anchor = std::make_unique<QObject>();
        m_anchor->moveToThread(m_thread.get());
        m_thread->start(QThread::HighestPriority);
        bool started = false;
        // Runs on the output thread, where m_anchor lives, so the objects made here belong to that
        // thread. The call blocks until the lambda ends, which keeps the locals captured by
        // reference valid.
        QMetaObject::invokeMethod(
            m_anchor.get(),
            [&] {
                m_output = new QAudioOutput(device, qt);
                m_sink = m_output->start();
                started = m_sink != nullptr && m_output->error() == QAudio::NoError;
                m_timer = new QTimer;
                QObject::connect(m_timer, &QTimer::timeout, [this] { pump(); });
                m_timer->start(kPumpIntervalMs);
            },
            Qt::BlockingQueuedConnection);
        if (!started) {
            // close also removes the timer and thread of a failed start, so open can be tried
            // again.
            close();
            return false;
        }
        return true;
    }

    bool write(int index, const uint8_t* data, size_t length) override {
        if (!m_thread || !data) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back({index, std::vector<uint8_t>(data, data + length), 0});
        return true;
    }

    // Dropped buffers get no done call; bytes already written to m_sink are left to Qt.
    void reset() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.clear();
    }

    // Must not be called from done: that runs on the output thread, and a blocking call to its own
    // thread would deadlock. Once the thread has been waited for, no further done call can come.
    void close() override {
        if (!m_thread) return;
        QMetaObject::invokeMethod(
            m_anchor.get(),
            [this] {
                delete m_timer;
                m_timer = nullptr;
                if (m_output) m_output->stop();
                delete m_output;
                m_output = nullptr;
                m_sink = nullptr;
            },
            Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        m_anchor.reset();
        m_thread.reset();
        // Buffers left in the queue would otherwise be played after the next open.
        reset();
    }

private:
    struct Pending {
        int index;
        std::vector<uint8_t> bytes;
        size_t written;
    };

    // On the output thread: as much queued PCM as Qt's buffer has room for;
    // a buffer whose last byte went in counts as played.
    void pump() {
        if (!m_output || !m_sink) return;
        for (;;) {
            int finished = -1;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty()) return;
                Pending& p = m_queue.front();
                const qint64 room = m_output->bytesFree();
                if (room <= 0) return;
                // With 3000 bytes free, a 4096-byte buffer can go in as 3000 now and 1096 on a
                // later tick; written keeps the place in between.
                const qint64 n = std::min<qint64>(room, static_cast<qint64>(p.bytes.size() - p.written));
                const qint64 took =
                    m_sink->write(reinterpret_cast<const char*>(p.bytes.data() + p.written), n);
                if (took <= 0) return;
                p.written += static_cast<size_t>(took);
                if (p.written < p.bytes.size()) return;
                finished = p.index;
                m_queue.pop_front();
            }
            // Called with m_mutex released, so done may call write.
            if (m_done) m_done(finished);
        }
    }

    BufferDone m_done;
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_anchor;  // lives on m_thread; the target of the calls
    // Made, used and deleted on m_thread.
    QAudioOutput* m_output = nullptr;
    QIODevice* m_sink = nullptr;
    QTimer* m_timer = nullptr;
    std::mutex m_mutex;  // guards m_queue
    std::deque<Pending> m_queue;
};

class QtAudioInput : public IAudioInput {
public:
    // The default device is looked up here, so a later change of default doesn't move this input
    // to another device.
    explicit QtAudioInput(const QAudioFormat& format)
        : m_input(QAudioDeviceInfo::defaultInputDevice(), format) {}

    QIODevice* start() override {
        QIODevice* device = m_input.start();
        if (!device || m_input.error() != QAudio::NoError) return nullptr;
        return device;
    }
    void stop() override { m_input.stop(); }

private:
    QAudioInput m_input;
};

}  // namespace

QAudioFormat toQtFormat(const PcmFormat& format) {
    QAudioFormat qt;
    qt.setCodec("audio/pcm");
    qt.setByteOrder(QAudioFormat::LittleEndian);
    qt.setChannelCount(format.channels);
    qt.setSampleRate(format.sampleRate);
    qt.setSampleSize(format.bitsPerSample);
    // 8-bit PCM is unsigned by the WAV convention and wider samples are signed: 8 gives
    // UnSignedInt, 16 gives SignedInt.
    qt.setSampleType(format.bitsPerSample == 8 ? QAudioFormat::UnSignedInt : QAudioFormat::SignedInt);
    return qt;
}

std::unique_ptr<IAudioOutput> QtAudioSystem::createOutput() { return std::make_unique<QtAudioOutput>(); }

bool QtAudioSystem::hasDefaultInput() { return !QAudioDeviceInfo::defaultInputDevice().isNull(); }

bool QtAudioSystem::isInputFormatSupported(const QAudioFormat& format) {
    return QAudioDeviceInfo::defaultInputDevice().isFormatSupported(format);
}

QAudioFormat QtAudioSystem::nearestInputFormat(const QAudioFormat& format) {
    return QAudioDeviceInfo::defaultInputDevice().nearestFormat(format);
}

int QtAudioSystem::inputDeviceCount() {
    return QAudioDeviceInfo::availableDevices(QAudio::AudioInput).size();
}

std::unique_ptr<IAudioInput> QtAudioSystem::createInput(const QAudioFormat& format) {
    return std::make_unique<QtAudioInput>(format);
}

namespace {
// Not owned: an installed system has to stay alive until it is replaced or cleared with null and
// its users are done with it.
std::atomic<IAudioSystem*> g_installed{nullptr};
}  // namespace

// The choice is made on each call, so a reference kept from before setAudioSystem still refers to
// the earlier system.
IAudioSystem& audioSystem() {
    static QtAudioSystem qt;
    IAudioSystem* installed = g_installed.load();
    return installed ? *installed : qt;
}

void setAudioSystem(IAudioSystem* system) { g_installed.store(system); }

}  // namespace morva::platform::audio
