// Cross-thread task hand-off through Lite::MessageLoop, against a plain
// mutex + condition-variable queue measured in the same run:
//  - wake-up latency: a task posted into a loop that is blocked (epoll for the
//    libevent pump, a condition variable for the default pump), from post to
//    the start of the task, p50 and p99;
//  - throughput: tasks per second from one producer through one loop.
// Prints its figures and ratios to the baseline; finishes in a few seconds.

#include "brisel-sdk/base/message_loop/message_loop.h"

#include "brisel-sdk/base/message_loop/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

constexpr int kLatencyRounds = 2000;
constexpr auto kIdleBeforePost = std::chrono::microseconds(200);  // lets the consumer block
constexpr int kThroughputTasks = 500000;

// The baseline: one consumer thread popping std::function tasks from a
// mutex-protected deque, sleeping on a condition variable when empty.
class PlainQueueThread {
public:
    PlainQueueThread() : m_thread([this] { run(); }) {}
    ~PlainQueueThread() {
        post(nullptr);
        m_thread.join();
    }
    void post(Task task) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_cond.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::deque<Task> batch;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [this] { return !m_tasks.empty(); });
                batch.swap(m_tasks);
            }
            for (Task& t : batch) {
                if (!t) return;
                t();
            }
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<Task> m_tasks;
    std::thread m_thread;
};

struct Latency {
    double p50us, p99us;
};

template <typename Post>
Latency measureLatency(Post post) {
    std::vector<double> samples;
    samples.reserve(kLatencyRounds);
    std::atomic<int64_t> ranAt{0};
    for (int i = 0; i < kLatencyRounds; ++i) {
        std::this_thread::sleep_for(kIdleBeforePost);
        ranAt.store(0);
        const auto t0 = Clock::now();
        post([&ranAt] { ranAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release); });
        int64_t t1;
        while ((t1 = ranAt.load(std::memory_order_acquire)) == 0) {
        }
        samples.push_back(
            std::chrono::duration<double, std::micro>(Clock::duration(t1) - t0.time_since_epoch()).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

template <typename Post>
double measureThroughput(Post post) {
    std::atomic<int> done{0};
    std::atomic<bool> finished{false};
    const auto start = Clock::now();
    for (int i = 0; i < kThroughputTasks; ++i) {
        post([&done, &finished] {
            if (done.fetch_add(1, std::memory_order_relaxed) + 1 == kThroughputTasks) finished.store(true);
        });
    }
    while (!finished.load()) std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return kThroughputTasks / seconds;
}

}  // namespace

int main() {
    Lite::Thread io("bench.io");
    io.Start(Lite::MessageLoop::kTypeLibevent);
    Lite::Thread plainLoop("bench.default");
    plainLoop.Start(0);
    PlainQueueThread baseline;

    auto postIo = [&io](Task t) { io.PostTask(std::move(t)); };
    auto postDefault = [&plainLoop](Task t) { plainLoop.PostTask(std::move(t)); };
    auto postBaseline = [&baseline](Task t) { baseline.post(std::move(t)); };

    const Latency base = measureLatency(postBaseline);
    const Latency ev = measureLatency(postIo);
    const Latency def = measureLatency(postDefault);
    std::printf("wake-up latency of a post into a blocked loop (%d rounds, microseconds)\n", kLatencyRounds);
    std::printf("  %-28s p50 %7.1f  p99 %7.1f\n", "mutex+condvar queue", base.p50us, base.p99us);
    std::printf("  %-28s p50 %7.1f  p99 %7.1f  ratio to baseline p50 %.2f p99 %.2f\n",
                "MessageLoop libevent pump", ev.p50us, ev.p99us, ev.p50us / base.p50us,
                ev.p99us / base.p99us);
    std::printf("  %-28s p50 %7.1f  p99 %7.1f  ratio to baseline p50 %.2f p99 %.2f\n",
                "MessageLoop default pump", def.p50us, def.p99us, def.p50us / base.p50us,
                def.p99us / base.p99us);

    const double baseRate = measureThroughput(postBaseline);
    const double evRate = measureThroughput(postIo);
    const double defRate = measureThroughput(postDefault);
    std::printf("throughput, one producer into one loop (%d tasks, tasks per second)\n", kThroughputTasks);
    std::printf("  %-28s %12.0f\n", "mutex+condvar queue", baseRate);
    std::printf("  %-28s %12.0f  ratio to baseline %.2f\n", "MessageLoop libevent pump", evRate,
                evRate / baseRate);
    std::printf("  %-28s %12.0f  ratio to baseline %.2f\n", "MessageLoop default pump", defRate,
                defRate / baseRate);
    return 0;
}
