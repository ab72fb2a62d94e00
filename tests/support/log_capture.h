#pragma once

// Collects the lines that report_log hands to its hook while an instance
// lives, for tests that check what a module logs (and what it never logs).
// One instance at a time; the hook is process-wide. Lines may come from any
// thread; waitFor lets a test wait for a line another thread logs.

#include "gamelink/report/report_log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct LoggedLine {
    int level;
    std::string file;  // as the hook got it: report_log cuts it to its base name
    int line;
    std::string function;
    std::string message;
    // The hook got a null file, function or message (report_log hands it
    // empty strings instead); the null is kept here as "".
    bool nullArgument;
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
    // The lines so far, leaving none behind.
    std::vector<LoggedLine> take() {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<LoggedLine> taken;
        taken.swap(store());
        return taken;
    }
    // The messages so far, leaving none behind.
    std::vector<std::string> takeMessages() {
        std::vector<std::string> messages;
        for (LoggedLine& line : take()) messages.push_back(std::move(line.message));
        return messages;
    }
    // Lines whose message holds the text.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const LoggedLine& line : lines())
            if (line.message.find(text) != std::string::npos) ++n;
        return n;
    }
    // Lines at the level whose message is exactly the text.
    size_t countExactly(int level, const std::string& message) const {
        size_t n = 0;
        for (const LoggedLine& line : lines())
            if (line.level == level && line.message == message) ++n;
        return n;
    }
    // Lines of the function whose message is exactly the text.
    size_t countExactly(const std::string& function, const std::string& message) const {
        size_t n = 0;
        for (const LoggedLine& line : lines())
            if (line.function == function && line.message == message) ++n;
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
    // Waits until a message holds the text; false when none did in time.
    bool waitFor(const std::string& text, int timeoutMs = 30000) const {
        std::unique_lock<std::mutex> lock(mutex());
        return added().wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const LoggedLine& line : store())
                if (line.message.find(text) != std::string::npos) return true;
            return false;
        });
    }
    // The message of the last line, empty when there is none.
    std::string lastMessage() const {
        std::lock_guard<std::mutex> lock(mutex());
        return store().empty() ? std::string() : store().back().message;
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
    static int hook(int level, const char* file, int line, const char* function, const char* message) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            store().push_back(LoggedLine{level, file ? file : "", line, function ? function : "",
                                         message ? message : "", !file || !function || !message});
        }
        added().notify_all();
        return 0;
    }
    // Never destroyed: a thread of the process (a probe's, a worker left
    // to the exit handlers) may still log while the statics go at exit.
    static std::mutex& mutex() {
        static std::mutex* const m = new std::mutex;
        return *m;
    }
    static std::condition_variable& added() {
        static std::condition_variable* const c = new std::condition_variable;
        return *c;
    }
    static std::vector<LoggedLine>& store() {
        static std::vector<LoggedLine>* const lines = new std::vector<LoggedLine>;
        return *lines;
    }
};

}  // namespace test_support
