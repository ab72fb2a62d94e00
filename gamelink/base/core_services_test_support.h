#pragma once

// Test helpers of the core services seam: a scope that puts the earlier
// table back when it ends, and a recorder of the log lines and error
// reports that pass the seam. The seam takes plain functions, so the
// recorder is reached through a static pointer: recorders nest, the newest
// records, and the one before records again once it has gone.

#include "gamelink/base/core_services.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace cg::client::base::testing {

// Replaces slots of the table while it lives.
class ScopedCoreServices {
public:
    ScopedCoreServices() : m_saved(coreServices()) {}
    explicit ScopedCoreServices(const CoreServices& replacement) : m_saved(coreServices()) {
        setCoreServices(replacement);
    }
    ~ScopedCoreServices() { setCoreServices(m_saved); }
    ScopedCoreServices(const ScopedCoreServices&) = delete;
    ScopedCoreServices& operator=(const ScopedCoreServices&) = delete;

    // The table in use before this scope.
    const CoreServices& saved() const { return m_saved; }
    // Replaces the non-null slots of `services`, keeps the others.
    void replace(const CoreServices& services) {
        CoreServices now = coreServices();
        if (services.log) now.log = services.log;
        if (services.reportError) now.reportError = services.reportError;
        if (services.clockUs) now.clockUs = services.clockUs;
        if (services.globalCloudConfig) now.globalCloudConfig = services.globalCloudConfig;
        if (services.h265Supported) now.h265Supported = services.h265Supported;
        if (services.uuid) now.uuid = services.uuid;
        setCoreServices(now);
    }

private:
    CoreServices m_saved;
};

// Records every log line and error report while it lives; the other slots
// stay as they were.
class CoreServiceRecorder {
public:
    struct Line {
        int level;
        std::string file;
        std::string function;
        std::string text;
    };
    struct Report {
        int module, code, subCode;
        std::string text;
    };

    CoreServiceRecorder() {
        {
            std::lock_guard<std::mutex> lock(globalMutex());
            m_previous = current();
            current() = this;
        }
        CoreServices s;
        s.log = &CoreServiceRecorder::onLog;
        s.reportError = &CoreServiceRecorder::onReport;
        m_scope.replace(s);
    }
    ~CoreServiceRecorder() {
        // The scope puts the earlier slots back first; a line still in
        // flight then goes to the recorder before this one, if any.
        setCoreServices(m_scope.saved());
        std::lock_guard<std::mutex> lock(globalMutex());
        current() = m_previous;
    }
    CoreServiceRecorder(const CoreServiceRecorder&) = delete;
    CoreServiceRecorder& operator=(const CoreServiceRecorder&) = delete;

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(globalMutex());
        return m_lines;
    }
    std::vector<Line> takeLines() {
        std::lock_guard<std::mutex> lock(globalMutex());
        std::vector<Line> out;
        out.swap(m_lines);
        return out;
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(globalMutex());
        return m_reports;
    }
    // Lines whose text contains `part` (at `level`, when not negative).
    int countLines(const std::string& part, int level = -1) {
        std::lock_guard<std::mutex> lock(globalMutex());
        int n = 0;
        for (const auto& l : m_lines)
            if (l.text.find(part) != std::string::npos && (level < 0 || l.level == level)) ++n;
        return n;
    }
    int countReports(int code) {
        std::lock_guard<std::mutex> lock(globalMutex());
        int n = 0;
        for (const auto& r : m_reports) n += r.code == code ? 1 : 0;
        return n;
    }
    bool waitForReport(int code, int timeoutMs) {
        std::unique_lock<std::mutex> lock(globalMutex());
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& r : m_reports)
                if (r.code == code) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(globalMutex());
        m_lines.clear();
        m_reports.clear();
    }

private:
    static CoreServiceRecorder*& current() {
        static CoreServiceRecorder* recorder = nullptr;
        return recorder;
    }
    static std::mutex& globalMutex() {
        static std::mutex m;
        return m;
    }
    static void onLog(int level, const char* file, const char* function, int, const char* message) {
        std::lock_guard<std::mutex> lock(globalMutex());
        if (CoreServiceRecorder* r = current()) r->m_lines.push_back({level, file, function, message});
    }
    static void onReport(int module, int code, int subCode, const char* message) {
        std::lock_guard<std::mutex> lock(globalMutex());
        CoreServiceRecorder* r = current();
        if (!r) return;
        r->m_reports.push_back({module, code, subCode, message});
        r->m_changed.notify_all();
    }

    CoreServiceRecorder* m_previous = nullptr;
    ScopedCoreServices m_scope;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
    std::vector<Report> m_reports;
};

}  // namespace cg::client::base::testing
