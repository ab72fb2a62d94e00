#pragma once

// The rows of the start-up benchmarks: a program's starts beside a
// reference's, median, fastest and slowest in ms. A row with a failed start
// names the failure and prints no figure.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/percentile.h"

namespace bench_support {

struct Start {
    bool ok = false;
    double ms = 0;
    std::string why;  // of a failed start
};

using StartClock = std::chrono::steady_clock;

inline double msSince(StartClock::time_point start) {
    return std::chrono::duration<double, std::milli>(StartClock::now() - start).count();
}

// What a started child writes to `fd` up to its first newline, read until
// `limitMs` after `start` at the most; less when the child closes its end.
inline std::string readFirstLine(int fd, StartClock::time_point start, double limitMs) {
    std::string out;
    while (msSince(start) < limitMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
        if (out.find('\n') != std::string::npos) break;
    }
    return out;
}

inline void printStartRow(const char* name, int nameWidth, const std::vector<Start>& starts) {
    std::vector<double> ms;
    for (const Start& s : starts) {
        if (!s.ok) {
            std::printf("%-*s FAILED: %s\n", nameWidth, name, s.why.c_str());
            return;
        }
        ms.push_back(s.ms);
    }
    std::printf("%-*s %9.0f %9.0f %9.0f\n", nameWidth, name, percentile(ms, 0.5), percentile(ms, 0.0),
                percentile(ms, 1.0));
}

inline bool allStarted(const std::vector<Start>& starts) {
    for (const Start& s : starts)
        if (!s.ok) return false;
    return !starts.empty();
}

inline double medianMs(const std::vector<Start>& starts) {
    std::vector<double> ms;
    for (const Start& s : starts) ms.push_back(s.ms);
    return percentile(ms, 0.5);
}

}  // namespace bench_support
