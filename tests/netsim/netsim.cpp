/*
 * Moves datagrams through a virtual-time event queue. send() decides a datagram's whole fate at
 * once: loss, then the capacity queue, then delay, jitter, reordering and duplication; surviving
 * copies become events that hand the bytes to the path's receiver when runOne() reaches them.
 * Every random choice on a path draws from one shared generator, so adding, removing or moving a
 * draw changes the later outcomes for a given seed.
 */
#include "tests/netsim/netsim.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace netsim {

uint64_t Random::next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits fill a double's precision exactly; the divisor is 2^53, so the largest result
// stays just below 1.
double Random::unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

uint64_t Random::range(uint64_t lo, uint64_t hi) {
    if (hi <= lo) return lo;
    return lo + next() % (hi - lo + 1);
}

Simulator::Simulator(uint64_t seed) : m_seed(seed), m_random(seed) {}

int Simulator::addPath(const PathConfig& config, Receiver receiver) {
    Path p;
    p.config = config;
    p.receiver = std::move(receiver);
    m_paths.push_back(std::move(p));
    return static_cast<int>(m_paths.size() - 1);
}

void Simulator::setPathConfig(int path, const PathConfig& config) {
    m_paths.at(static_cast<size_t>(path)).config = config;
}

bool Simulator::dropByLossModel(Path& path) {
    const PathConfig& c = path.config;
    if (c.lossPercent <= 0) return false;
    if (c.meanBurstLength <= 1) return m_random.chance(c.lossPercent);
    // Two states: in a burst every datagram is lost and the burst ends with
    // probability 1/meanBurstLength; outside, a burst starts with the
    // probability that gives the configured long-run loss.
    const double loss = c.lossPercent / 100.0;
    const double leave = 1.0 / c.meanBurstLength;
    // For 5% loss and a mean burst of 4, leave is 0.25 and enter is 0.25 * 0.05 / 0.95, about
    // 0.0132; enter / (enter + leave) is then 0.05. Total loss is split off to avoid dividing by
    // zero.
    const double enter = loss >= 1 ? 1.0 : leave * loss / (1.0 - loss);
    if (path.inBurst) {
        if (m_random.unit() < leave) path.inBurst = false;
    } else if (m_random.unit() < enter) {
        path.inBurst = true;
    }
    return path.inBurst;
}

void Simulator::send(int pathId, const uint8_t* data, size_t length) {
    Path& path = m_paths.at(static_cast<size_t>(pathId));
    const PathConfig& c = path.config;
    ++path.stats.sent;
    if (dropByLossModel(path)) {
        ++path.stats.dropped;
        return;
    }
    uint64_t departure = m_now;
    if (c.bytesPerSecond > 0) {
        const uint64_t start = std::max(m_now, path.linkFreeAt);
        const uint64_t backlogMicros = start - m_now;
        const uint64_t backlogBytes = backlogMicros * c.bytesPerSecond / 1000000;
        // At 50000 bytes/s with the link busy for another 18 ms, 900 bytes are waiting; a 100-byte
        // datagram still fits a 1000-byte queue, a 101-byte one does not.
        if (c.queueBytes > 0 && backlogBytes + length > c.queueBytes) {
            ++path.stats.queueDropped;
            return;
        }
        // Rounded up, so the link never runs faster than configured: 100 bytes at 30000 bytes/s
        // take 3334 microseconds.
        path.linkFreeAt = start + (uint64_t{length} * 1000000 + c.bytesPerSecond - 1) / c.bytesPerSecond;
        departure = path.linkFreeAt;
    }
    uint64_t arrival = departure + uint64_t{c.delayMs} * 1000;
    if (c.jitterMs > 0) arrival += m_random.range(0, uint64_t{c.jitterMs} * 1000);
    if (arrival < path.lastArrival) arrival = path.lastArrival;
    const bool reorder = m_random.chance(c.reorderPercent);
    if (reorder) {
        // Held back without holding up the datagrams behind it.
        ++path.stats.reordered;
        deliverLater(pathId, arrival + uint64_t{c.reorderDelayMs} * 1000,
                     std::vector<uint8_t>(data, data + length));
    } else {
        path.lastArrival = arrival;
        deliverLater(pathId, arrival, std::vector<uint8_t>(data, data + length));
    }
    if (m_random.chance(c.duplicatePercent)) {
        ++path.stats.duplicated;
        // Counted from the arrival before any hold-back, so the copy of a reordered datagram can
        // come first.
        const uint64_t extra = m_random.range(0, uint64_t{c.jitterMs} * 1000 + 1000);
        deliverLater(pathId, arrival + extra, std::vector<uint8_t>(data, data + length));
    }
}

void Simulator::deliverLater(int pathId, uint64_t at, std::vector<uint8_t> bytes) {
    scheduleAt(at, [this, pathId, bytes = std::move(bytes)]() {
        // Looked up by id at delivery, because addPath() may have moved the paths in memory since
        // send().
        Path& path = m_paths.at(static_cast<size_t>(pathId));
        ++path.stats.delivered;
        if (path.receiver) path.receiver(bytes.data(), bytes.size());
    });
}

void Simulator::scheduleAt(uint64_t atMicros, Task task) {
    if (atMicros < m_now) atMicros = m_now;
    m_events.push(Event{atMicros, m_order++, std::move(task)});
}

bool Simulator::runOne(uint64_t limit) {
    if (m_events.empty() || m_events.top().at > limit) return false;
    // Copied and popped before it runs, since the task may push new events and so move the queue's
    // storage.
    Event e = m_events.top();
    m_events.pop();
    m_now = e.at;
    e.task();
    return true;
}

void Simulator::runUntil(uint64_t untilMicros) {
    while (runOne(untilMicros)) {
    }
    if (m_now < untilMicros) m_now = untilMicros;
}

bool Simulator::runUntil(const std::function<bool()>& done, uint64_t deadlineMicros) {
    if (done()) return true;
    while (runOne(deadlineMicros)) {
        if (done()) return true;
    }
    if (m_now < deadlineMicros) m_now = deadlineMicros;
    return done();
}

uint64_t seedFromEnvironment(uint64_t fallback) {
    const char* v = std::getenv("NETSIM_SEED");
    if (v == nullptr || *v == '\0') return fallback;
    // Base 0 also takes hex and octal: 0x10 gives 16 and 010 gives 8.
    return std::strtoull(v, nullptr, 0);
}

std::string describeSeed(uint64_t seed) {
    return "netsim seed " + std::to_string(seed) + " (replay with NETSIM_SEED=" + std::to_string(seed) + ")";
}

}  // namespace netsim
