#pragma once

#include <cstdint>

namespace brisel {

// Says true at most once per interval: on the first call, then whenever
// more than the interval has passed since the last true. One thread uses it.
class IntervalChecker {
public:
    IntervalChecker() = default;
    explicit IntervalChecker(int intervalMs) : m_intervalMs(intervalMs) {}

    // Reads the transport clock.
    bool check();
    // Same, at the given transport time in milliseconds (for callers that
    // already hold the time, and for tests).
    bool check(int64_t nowMs);

    void setInterval(int intervalMs) { m_intervalMs = intervalMs; }
    int interval() const { return m_intervalMs; }

private:
    int64_t m_lastMs = 0;  // transport milliseconds of the last true, 0 = never
    int m_intervalMs = 10000;
};

}  // namespace brisel
