#include "player/ui/game/audio/audio_wave_out_player.h"

#include "gamelink/report/report_log.h"
#include "player/ui/game/audio/audio_ring_buffer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <vector>

namespace {

// The output thread's message queue: the device's buffer completions and
// the request to quit arrive here, in order.
class OutputMessages {
public:
    enum Kind { kBufferDone, kQuit };
    struct Message {
        Kind kind;
        int index;
    };

    void post(Message m) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(m);
        }
        m_ready.notify_one();
    }
    Message get() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_queue.empty(); });
        Message m = m_queue.front();
        m_queue.pop_front();
        return m;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Message> m_queue;
};

// Highest normal priority: a little above the default nice value. Without
// the right to raise it the thread runs at the default.
void raisePriority() {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -2);
}

}  // namespace

struct WaveOutPlayer::Context {
    std::thread thread;
    pid_t threadId = 0;  // written by the thread when it begins
    OutputMessages messages;
    std::unique_ptr<morva::platform::audio::IAudioOutput> device;
    morva::platform::audio::PcmFormat format;
    std::vector<uint8_t> buffers[kBufferCount];
    // Made by open before the thread starts and freed with the context, so
    // a write never meets a ring that is being made or freed.
    AudioRingBuffer* ring = nullptr;

    ~Context() {
        if (ring) ring->destroy();
    }

    // The thread's answer to open: the device plays (true) or not.
    std::mutex startMutex;
    std::condition_variable startChanged;
    bool startAnswered = false;
    bool started = false;

    void answer(bool ok) {
        std::lock_guard<std::mutex> lock(startMutex);
        startAnswered = true;
        started = ok;
        startChanged.notify_all();
    }
};

WaveOutPlayer::~WaveOutPlayer() {
    if (!m_stopped.load() || m_context.load()) close();
}

bool WaveOutPlayer::open(int channels, int sampleRate) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_stopped.load()) return true;
    if (channels < 1 || channels > 2 || sampleRate < 1 || sampleRate > kMaxSampleRate) return false;
    m_channels = channels;
    m_sampleRate = sampleRate;

    auto* context = new (std::nothrow) Context;
    AudioRingBuffer* ring = context ? AudioRingBuffer::create(kRingBytes) : nullptr;
    bool launched = false;
    if (ring) {
        context->ring = ring;  // freed with the context
        context->device = morva::platform::audio::audioSystem().createOutput();
        m_stopped.store(false);
        m_context.store(context);
        try {
            context->thread = std::thread(&WaveOutPlayer::outputThread, this, context);
            launched = true;
        } catch (const std::system_error&) {
        }
    }
    if (launched) {
        // A device that does not open ends the thread at once; open reports
        // that instead of leaving a player that looks open and stays silent.
        std::unique_lock<std::mutex> lock(context->startMutex);
        context->startChanged.wait(lock, [&] { return context->startAnswered; });
        if (context->started) return true;
        lock.unlock();
        context->thread.join();
        GAMELINK_LOG(REPORT_LOG_ERROR, "WaveOutPlayer::open", "open audio device failed, %d channels %d Hz",
                     channels, sampleRate);
    }
    m_context.store(nullptr);
    delete context;
    m_stopped.store(true);
    m_channels = 2;
    m_sampleRate = 44100;
    return false;
}

bool WaveOutPlayer::write(const void* data, int length) {
    if (m_stopped.load() || !data || length < kMinWriteBytes) return false;
    Context* context = m_context.load();
    if (!context || !context->ring) return false;
    // Whole sample frames only: a cut inside a frame would shift every
    // later sample into the wrong channel.
    const int64_t frameBytes = static_cast<int64_t>(m_channels) * 2;
    int64_t n = std::min<int64_t>(length, context->ring->freeSpace());
    n -= n % frameBytes;
    if (n > 0) context->ring->write(data, n);
    return true;
}

void WaveOutPlayer::close() {
    std::lock_guard<std::mutex> guard(m_lock);
    Context* context = m_context.load();
    if (!context) return;
    if (!m_stopped.load()) context->messages.post({OutputMessages::kQuit, 0});
    if (context->thread.joinable()) context->thread.join();
    m_context.store(nullptr);
    delete context;
}

void WaveOutPlayer::outputThread(Context* context) {
    context->threadId = static_cast<pid_t>(syscall(SYS_gettid));
    raisePriority();

    context->format = {m_channels, m_sampleRate, 16};
    auto& device = *context->device;
    OutputMessages& messages = context->messages;
    bool playing = device.open(context->format, [&messages](int index) {
        messages.post({OutputMessages::kBufferDone, index});
    });
    if (playing) {
        for (int i = 0; i < kBufferCount && playing; ++i) {
            context->buffers[i].assign(kBufferBytes, 0);  // silence
            playing = device.write(i, context->buffers[i].data(), kBufferBytes);
        }
        if (!playing) {
            device.reset();
            device.close();
        }
    }
    context->answer(playing);

    if (playing) {
        // Buffers of the stream's sound handed to the device (silence
        // left out), for the log line at the end.
        int64_t soundBuffers = 0;
        for (;;) {
            const OutputMessages::Message m = messages.get();
            if (m.kind == OutputMessages::kQuit) break;
            if (m.index < 0 || m.index >= kBufferCount) continue;
            std::vector<uint8_t>& buffer = context->buffers[m.index];
            std::memset(buffer.data(), 0, buffer.size());
            if (context->ring->size() >= kBufferBytes) {
                context->ring->read(buffer.data(), kBufferBytes);
                ++soundBuffers;
            }
            device.write(m.index, buffer.data(), kBufferBytes);
        }
        device.reset();
        device.close();
        const int64_t bytesPerSecond = static_cast<int64_t>(m_channels) * 2 * m_sampleRate;
        GAMELINK_LOG(REPORT_LOG_INFO, "WaveOutPlayer::outputThread", "device closed, %lld ms of sound played",
                     static_cast<long long>(soundBuffers * kBufferBytes * 1000 / bytesPerSecond));
    }

    for (auto& b : context->buffers) std::vector<uint8_t>().swap(b);
    context->device.reset();
    m_stopped.store(true);  // the very last action
}
