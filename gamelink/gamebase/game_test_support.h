#pragma once

// Test helpers of the game session: a recorder of the log lines and error
// reports that pass the service seam, and a wait on a condition.

#include "gamelink/gamebase/game_services.h"
#include "outside/configvault/storage.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cg::client::game::testing {

// Polls cond until it holds or timeoutMs passed; for states that no event of
// the test announces (threads ending in the background).
inline bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Points the process's settings storage at a file of the given INI text
// while it lives, then at an empty storage.
class ScopedSettings {
public:
    explicit ScopedSettings(const std::string& ini = std::string()) {
        char path[] = "/tmp/game_settings_XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            (void)!::write(fd, ini.data(), ini.size());
            ::close(fd);
            m_path = path;
        }
        cg::sys::config::StorageFactory::load(m_path.c_str());
    }
    ~ScopedSettings() {
        cg::sys::config::StorageFactory::load("/nonexistent/settings.ini");
        if (!m_path.empty()) std::remove(m_path.c_str());
    }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

private:
    std::string m_path;
};

// Installs the log and report hooks while it lives.
class ServiceRecorder {
public:
    struct Line {
        int level;
        std::string function;
        std::string text;
    };
    struct Report {
        int module, code, subCode;
        std::string text;
    };

    ServiceRecorder() {
        setGameLogHook([this](int level, const char* function, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back({level, function ? function : "", text});
        });
        setGameReportHook([this](int module, int code, int subCode, const std::string& text) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_reports.push_back({module, code, subCode, text});
            }
            m_changed.notify_all();
        });
    }
    ~ServiceRecorder() {
        setGameLogHook(nullptr);
        setGameReportHook(nullptr);
    }
    ServiceRecorder(const ServiceRecorder&) = delete;
    ServiceRecorder& operator=(const ServiceRecorder&) = delete;

    // Lines whose text contains `part`.
    int countLines(const std::string& part, int level = -1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& l : m_lines)
            if (l.text.find(part) != std::string::npos && (level < 0 || l.level == level)) ++n;
        return n;
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    int countReports(int code) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& r : m_reports) n += r.code == code ? 1 : 0;
        return n;
    }
    bool waitForReport(int code, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& r : m_reports)
                if (r.code == code) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
        m_reports.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
    std::vector<Report> m_reports;
};

}  // namespace cg::client::game::testing
