#pragma once

// Shared set-up of the feedback tests: a configuration storage file that
// points the feedback code at a loopback peer with test signing constants,
// and a log hook that lets a test wait for a line.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "gamelink/report/report_log.h"
#include "outside/configvault/storage.h"

namespace feedback::testing {

constexpr const char* kTestSignPrefix = "TstPfx12";
constexpr const char* kTestSignSuffix = "z";

// Writes the pairs as one INI file under the temp folder and loads it as
// the process's configuration storage.
inline bool loadConfig(const std::map<std::string, std::string>& values) {
    const std::string path = "/tmp/feedback_test_" + std::to_string(getpid()) + ".ini";
    std::map<std::string, std::map<std::string, std::string>> sections;
    for (const auto& [key, value] : values) {
        const size_t colon = key.find(':');
        sections[key.substr(0, colon)][key.substr(colon + 1)] = value;
    }
    {
        std::ofstream file(path, std::ios::trunc);
        for (const auto& [section, pairs] : sections) {
            file << "[" << section << "]\n";
            for (const auto& [name, value] : pairs) file << name << " = " << value << "\n";
        }
    }
    const bool loaded = cg::sys::config::StorageFactory::load(path.c_str());
    std::remove(path.c_str());
    return loaded;
}

// Every log line of the process, for tests that wait on one.
class LogLines {
public:
    static LogLines& instance() {
        static LogLines lines;
        return lines;
    }
    void install() { report_set_log_hook(&LogLines::hook); }
    bool waitFor(const std::string& text, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_added.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& line : m_lines) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    bool contains(const std::string& text) { return waitFor(text, 0); }
    void clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_lines.clear();
    }

private:
    static int hook(int, const char*, int, const char* function, const char* message) {
        LogLines& self = instance();
        std::lock_guard<std::mutex> hold(self.m_lock);
        self.m_lines.push_back(std::string(function ? function : "") + ": " + (message ? message : ""));
        self.m_added.notify_all();
        return 0;
    }
    std::mutex m_lock;
    std::condition_variable m_added;
    std::vector<std::string> m_lines;
};

}  // namespace feedback::testing
