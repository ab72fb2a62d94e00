#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <vector>

// A seeded in-process network simulator with virtual time, for tests and
// benchmarks. Datagrams travel on one-way paths, each with its own loss
// (independent or in bursts), reordering, duplication, delay and jitter and
// capacity. Time advances only by running events, so a run takes as long as
// its work, not its virtual duration, and the same seed gives exactly the
// same run. Single-threaded: everything, callbacks included, runs inside
// run*() on the caller's thread.
namespace netsim {

struct PathConfig {
    double lossPercent = 0;        // long-run share of datagrams dropped
    double meanBurstLength = 1;    // mean run of consecutive drops; 1 = independent drops
    double reorderPercent = 0;     // share of datagrams held back so that later ones overtake
    uint32_t reorderDelayMs = 10;  // how long such a datagram is held back
    double duplicatePercent = 0;   // share delivered twice
    uint32_t delayMs = 0;          // one-way base delay
    uint32_t jitterMs = 0;         // extra delay, uniform in [0, jitter]; order is kept
    uint64_t bytesPerSecond = 0;   // bottleneck capacity; 0 = unlimited
    size_t queueBytes = 0;         // bottleneck queue beyond which datagrams are dropped; 0 = unlimited
};

struct PathStats {
    uint64_t sent = 0;
    uint64_t dropped = 0;       // by the loss model
    uint64_t queueDropped = 0;  // by the capacity queue
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
    uint64_t delivered = 0;  // copies handed to the receiver
};

// Deterministic generator (splitmix64), the same on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t next();
    // Uniform in [0, 1).
    double unit();
    // Uniform in [lo, hi].
    uint64_t range(uint64_t lo, uint64_t hi);
    bool chance(double percent) { return percent > 0 && unit() * 100.0 < percent; }

private:
    uint64_t m_state;
};

class Simulator {
public:
    using Receiver = std::function<void(const uint8_t* data, size_t length)>;
    using Task = std::function<void()>;

    explicit Simulator(uint64_t seed);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    uint64_t seed() const { return m_seed; }
    uint64_t nowMicros() const { return m_now; }
    uint32_t nowMs() const { return static_cast<uint32_t>(m_now / 1000); }

    // A one-way path to `receiver`; returns its id for send().
    int addPath(const PathConfig& config, Receiver receiver);
    void setPathConfig(int path, const PathConfig& config);
    // Copies the datagram now; it arrives (or not) later as the path decides.
    void send(int path, const uint8_t* data, size_t length);
    const PathStats& stats(int path) const { return m_paths.at(static_cast<size_t>(path)).stats; }

    // Runs `task` at virtual time `atMicros` (not before now). Tasks at the
    // same time run in the order they were scheduled.
    void scheduleAt(uint64_t atMicros, Task task);
    void scheduleAfterMs(uint32_t ms, Task task) { scheduleAt(m_now + uint64_t{ms} * 1000, std::move(task)); }

    // Runs events up to and including `untilMicros`, then sets the clock there.
    void runUntil(uint64_t untilMicros);
    void runForMs(uint32_t ms) { runUntil(m_now + uint64_t{ms} * 1000); }
    // Runs events until `done()` holds (checked after each event) or virtual
    // time passes `deadlineMicros`; returns done().
    bool runUntil(const std::function<bool()>& done, uint64_t deadlineMicros);

    Random& random() { return m_random; }

private:
    struct Event {
        uint64_t at;
        uint64_t order;
        Task task;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        }
    };
    struct Path {
        PathConfig config;
        Receiver receiver;
        PathStats stats;
        bool inBurst = false;
        uint64_t lastArrival = 0;  // keeps order under jitter
        uint64_t linkFreeAt = 0;   // capacity: when the bottleneck is idle again
    };

    bool dropByLossModel(Path& path);
    void deliverLater(int path, uint64_t at, std::vector<uint8_t> bytes);
    bool runOne(uint64_t limit);

    uint64_t m_seed;
    Random m_random;
    uint64_t m_now = 0;
    uint64_t m_order = 0;
    std::vector<Path> m_paths;
    std::priority_queue<Event, std::vector<Event>, Later> m_events;
};

// The seed to use: NETSIM_SEED from the environment when set (to replay a
// failing run), else `fallback`.
uint64_t seedFromEnvironment(uint64_t fallback);
// "netsim seed N (replay with NETSIM_SEED=N)", for failure messages.
std::string describeSeed(uint64_t seed);

}  // namespace netsim
