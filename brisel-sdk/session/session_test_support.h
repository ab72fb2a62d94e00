/*
 * Lets a test play the network side of a session and watch what comes out at the user side.
 * FakeConnection answers from values set beforehand and passes hand-made events to the callback
 * the session installed, while the recorders store what the session reports. Events are raised on
 * the input/output thread through runOnIo; the test thread then uses drain or waitFor before it
 * reads results. Recorded data sits behind mutexes or in atomics, and the getters return copies,
 * so reading it from the test thread does not disturb the session.
 */
#pragma once

// Helpers of the session tests: a connection that the test drives by hand,
// a recording user callback and statistics listener, and a way to run code
// on the input/output thread and wait for it.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/connection/connection.h"
#include "brisel-sdk/connection/connection_callback.h"
#include "brisel-sdk/session/multi_channel_session_api.h"
#include "brisel-sdk/session/session_stat.h"

namespace brisel {
namespace test {

// Runs f on the given network thread and waits for it.
inline void runOn(NetThread::ID id, std::function<void()> f) {
    // A promise cannot be copied, but a callable stored in a std::function must be. The shared
    // pointer makes the lambda copyable and keeps the promise alive for both threads.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // When the task is not accepted, f never runs and nobody would fulfil the promise, so waiting
    // would hang. The caller is not told.
    if (!NetThread::PostTask(id, [f, done]() {
            f();
            done->set_value();
        }))
        return;
    // There is no time limit: f has to return before the promise is set.
    finished.wait();
}
inline void runOnIo(std::function<void()> f) { runOn(NetThread::IO, std::move(f)); }
// Waits until everything posted to IO and then to CALLBACK before the call has run.
inline void drain() {
    // The second round catches work that a callback posts back to the input/output thread, and the
    // callbacks this leads to in turn. Longer chains need waitFor.
    runOnIo([] {});
    runOn(NetThread::CALLBACK, [] {});
    runOnIo([] {});
    runOn(NetThread::CALLBACK, [] {});
}

// Collects every log line while it lives (one at a time: the log has a single
// receiver).
class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> lock(mutex());
        // The lines are static and outlive a capture, so those of the previous one are dropped
        // before the receiver is installed.
        lines().clear();
        setLogCallback(&LogCapture::receive);
    }
    ~LogCapture() { setLogCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Lines that contain text.
    int count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        // Adds 0 or 1 per line, so a line that contains the text twice still counts once.
        for (const auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    // The log takes a plain function without an object, which is why the mutex and the lines are
    // static. The text is copied into a string, so the pointer is needed only during the call.
    static int receive(int, const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(line);
        return 0;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

// True on the input/output network thread.
inline bool onIoThread() {
    // Compares the thread's system name with the one NetThread gives its input/output thread; if
    // the name cannot be read, the answer is false.
    char name[32] = {};
    return pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 &&
           std::string(name) == NetThread::name(NetThread::IO);
}

// Polls cond until it holds or timeoutMs passes.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
    // The steady clock keeps changes of the wall clock from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // time-out of 0. It runs on the calling thread and should read only atomics or locked getters.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A connection driven by the test: it records what the session asks of it
// and raises the events the test asks for. Used on the input/output thread,
// like a real one.
class FakeConnection : public Connection, public std::enable_shared_from_this<FakeConnection> {
public:
    // Ids come from a shared atomic counter, so connections made in one process differ even across
    // threads.
    FakeConnection() : m_id(s_nextId.fetch_add(1)) {}
    ~FakeConnection() override {
        if (onDestroy) onDestroy();
    }
    // Runs in the destructor, on the thread that destroys the connection.
    std::function<void()> onDestroy;

    // What open and send answer; a send result of kSendAll accepts everything.
    static constexpr int kSendAll = 1 << 30;
    std::atomic<int> openResult{-12001};
    std::atomic<int> sendResult{kSendAll};
    // What sendRoomBytes answers (fixed: sends do not use it up).
    std::atomic<int64_t> sendRoom{kSendRoomUnbounded};
    int64_t sendRoomBytes() const override { return sendRoom.load(); }

    // Only records the call and gives the prepared answer. No event follows by itself; the test
    // raises the new state with changeState.
    int open(const SocketAddr& address, int timeout) override {
        opened = true;
        openTimeout = timeout;
        return openResult.load();
    }
    int send(const uint8_t* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int r = sendResult.load();
        // With sendResult 3 and a length of 10, the first three bytes are stored and 3 is
        // returned. Zero or a negative result is returned as it is and stores nothing.
        const int accepted = r == kSendAll ? length : r;
        // The minimum keeps the copy inside data when the prepared result is larger than length.
        if (accepted > 0) m_sent.insert(m_sent.end(), data, data + std::min(accepted, length));
        // Refused sends are counted too.
        ++sendCalls;
        return accepted;
    }
    void close() override {
        // Set before the state is reported, so an error raised from within that callback is
        // ignored.
        closed = true;
        changeState(kConnStateClosed);
    }
    // Held weakly, so the connection does not keep its session alive; once the session is gone,
    // events are dropped.
    void setCallback(const std::weak_ptr<IConnectionCallback>& callback) override { m_callback = callback; }
    void setFastOpenListener(const std::weak_ptr<IFastOpenListener>& listener) override {
        // The listener itself is not kept, only whether it was alive at the call.
        fastOpenListenerSet = !listener.expired();
    }
    int getConnId() override { return m_id; }
    std::string getName() override { return "fake"; }
    void setConnectionConfig(int key, int value) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config[key] = value;
    }
    int getConnectionConfig(int key) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_config.find(key);
        // An unset key reads as 0. For a tick this means no keep-alive samples, so a test must set
        // that count to avoid the quiet flag.
        return it == m_config.end() ? 0 : it->second;
    }
    int checkConnectionAlive(bool report) override {
        ++aliveChecks;
        return aliveFlags.load();
    }
    void setExtraText(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_extraText = text;
    }
    void setTag(int64_t id) override { m_tag = id; }
    int64_t getTag() override { return m_tag; }
    int getMonitorInfo(int type, void* out, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_monitor.find(type);
        // Leaves out untouched, so a caller that preset 0 keeps it.
        if (it == m_monitor.end()) return kConnErrUnknownMonitor;
        // These three are written as 8 bytes and all others as 4, matching the 64-bit and 32-bit
        // reads of the statistics code.
        const bool wide =
            type == kMonitorBytesSent || type == kMonitorBytesRecv || type == kMonitorKeepAliveRttTime;
        if (wide) {
            if (length < 8) return kConnErrBufferTooSmall;
            *static_cast<int64_t*>(out) = it->second;
        } else {
            if (length < 4) return kConnErrBufferTooSmall;
            *static_cast<int32_t*>(out) = static_cast<int32_t>(it->second);
        }
        return 0;
    }
    void internalDealWithError(int code, const std::string& message) override {
        // Only the first error is reported, and none after close. The callback sees onError first
        // and the closed state second.
        if (closed) return;
        closed = true;
        if (auto cb = m_callback.lock()) cb->onError(this, code, message);
        changeState(kConnStateClosed);
    }

    // Test side (call on the input/output thread).
    void changeState(int state) {
        if (auto cb = m_callback.lock()) cb->onStateChanged(this, state);
    }
    // Plays one complete read: the block, then the end of the read, whatever onRecv answered. The
    // result is that of onRecv, or an error when no callback is alive.
    int deliver(const std::vector<uint8_t>& bytes) {
        // The extra byte keeps the requested size at 1 or more for an empty vector.
        auto buffer = std::make_shared<DataWrapper>(static_cast<int>(bytes.size()) + 1);
        buffer->assign(bytes.data(), static_cast<int>(bytes.size()));
        auto cb = m_callback.lock();
        if (!cb) return kConnErrNoCallback;
        const int r = cb->onRecv(this, buffer);
        cb->onReadDone(this);
        return r;
    }
    // A value of 0 set here is a successful answer, unlike a type never set, which gives an error.
    // Values are stored wide and narrowed on reading for 4-byte types.
    void setMonitor(int type, int64_t value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_monitor[type] = value;
    }
    std::vector<uint8_t> sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    std::string extraText() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_extraText;
    }
    bool hasCallback() const { return !m_callback.expired(); }

    // Atomic, so the test thread can poll them while the input/output thread works.
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};
    std::atomic<int> openTimeout{0};
    std::atomic<int> sendCalls{0};
    std::atomic<int> aliveChecks{0};
    std::atomic<int> aliveFlags{0};
    std::atomic<bool> fastOpenListenerSet{false};

private:
    static inline std::atomic<int> s_nextId{100000};
    const int m_id;
    std::weak_ptr<IConnectionCallback> m_callback;
    // Guards the maps, the sent bytes and the extra text, but not the callback or the tag. It is
    // not held while a callback runs, so the session may call back into the connection.
    std::mutex m_mutex;
    std::map<int, int> m_config;
    std::map<int, int64_t> m_monitor;
    std::vector<uint8_t> m_sent;
    std::string m_extraText;
    int64_t m_tag = 0;
};

// Records what the session reports to its user.
class RecordingCallback : public IMultiChannelSessionCallback {
public:
    void onOpen() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++opens;
    }
    void onSessionError(int code, std::string message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Code and message are added under one lock, so equal positions in both lists belong to
        // the same error.
        errors.push_back(code);
        messages.push_back(message);
    }
    void onRecv(const unsigned char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Blocks are joined into one stream and their borders are lost; only their number is kept.
        received.insert(received.end(), data, data + length);
        ++blocks;
    }
    int openCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return opens;
    }
    std::vector<int> errorCodes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return errors;
    }
    std::vector<std::string> errorMessages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return messages;
    }
    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return received;
    }
    int blockCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return blocks;
    }

private:
    std::mutex m_mutex;
    int opens = 0;
    int blocks = 0;
    std::vector<int> errors;
    std::vector<std::string> messages;
    std::vector<uint8_t> received;
};

// Joins the two traffic reports into one entry, relying on the mobile report coming before the
// fixed one.
class RecordingStatListener : public ISessionStatListener {
public:
    struct Traffic {
        uint64_t mobileSent, mobileRecv, fixedSent, fixedRecv;
    };
    void onMobileTraffic(uint64_t sent, uint64_t recv) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Starts a new pair with the fixed half at 0; nothing shows in traffic() until the fixed
        // report arrives.
        m_pending = Traffic{sent, recv, 0, 0};
    }
    void onFixedTraffic(uint64_t sent, uint64_t recv) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.fixedSent = sent;
        m_pending.fixedRecv = recv;
        // Completes the pair. For example, mobile 30/40 followed by fixed 10/20 gives the single
        // entry 30, 40, 10, 20.
        m_traffic.push_back(m_pending);
    }
    void onSessionStat(const SessionStat* stat) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stores a copy of the record, so the pointer need not stay valid after the call.
        m_stats.push_back(*stat);
    }
    std::vector<Traffic> traffic() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_traffic;
    }
    std::vector<SessionStat> stats() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stats;
    }

private:
    std::mutex m_mutex;
    Traffic m_pending{};
    std::vector<Traffic> m_traffic;
    std::vector<SessionStat> m_stats;
};

}  // namespace test
}  // namespace brisel
