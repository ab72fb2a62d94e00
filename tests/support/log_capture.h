#pragma once

// Collects the lines that report_log hands to its hook while an instance
// lives, for tests that check what a module logs (and what it never logs).
// One instance at a time; the hook is process-wide.

#include "gamelink/report/report_log.h"

#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct LoggedLine {
    int level;
    std::string function;
    std::string message;
};

class LogCapture {
public:
    LogCapture() {
        clear();
        report_set_log_hook(&LogCapture::hook);
    }
    ~LogCapture() { report_set_log_hook(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    // Lines whose message holds the text.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const LoggedLine& line : lines())
            if (line.message.find(text) != std::string::npos) ++n;
        return n;
    }
    bool has(const std::string& text) const { return count(text) > 0; }
    // True when no line (message or function) holds the text.
    bool never(const std::string& text) const {
        for (const LoggedLine& line : lines())
            if (line.message.find(text) != std::string::npos || line.function.find(text) != std::string::npos)
                return false;
        return true;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }
    // Every message, one a line, for failure output.
    std::string dump() const {
        std::string text;
        for (const LoggedLine& line : lines()) text += line.function + ": " + line.message + "\n";
        return text;
    }

private:
    static int hook(int level, const char*, int, const char* function, const char* message) {
        std::lock_guard<std::mutex> lock(mutex());
        store().push_back(LoggedLine{level, function ? function : "", message ? message : ""});
        return 0;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<LoggedLine>& store() {
        static std::vector<LoggedLine> lines;
        return lines;
    }
};

}  // namespace test_support
