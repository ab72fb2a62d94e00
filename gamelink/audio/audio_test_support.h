#pragma once

// Test helpers of the audio module: the lines report_log hands to its hook.

#include "gamelink/report/report_log.h"

#include <mutex>
#include <string>
#include <vector>

namespace cg::client::game::testing {

// Records every log line while it lives (one at a time per process).
class LogLines {
public:
    LogLines() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        report_set_log_hook(&LogLines::hook);
    }
    ~LogLines() { report_set_log_hook(nullptr); }

    // Lines at level whose message equals text.
    int count(int level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        for (const auto& l : lines()) n += (l.first == level && l.second == text) ? 1 : 0;
        return n;
    }

private:
    static int hook(int level, const char*, int, const char*, const char* message) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(level, message ? message : "");
        return 0;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& lines() {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
};

}  // namespace cg::client::game::testing
