#pragma once

// Test helpers of the game session: a recorder of the log lines and error
// reports that pass the core services seam, the seam's cloud configuration
// and H.265 probe set to a test's answer, and a wait on a condition.

#include "gamelink/base/core_services_test_support.h"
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

// Records the session's log lines and error reports while it lives.
using ServiceRecorder = base::testing::CoreServiceRecorder;

// Makes the core services answer the given global cloud configuration (or
// none) while it lives.
class ScopedCloudConfig {
public:
    explicit ScopedCloudConfig(bool present, GameCloudConfig config = GameCloudConfig()) {
        set(present, config);
    }
    ~ScopedCloudConfig() = default;
    ScopedCloudConfig(const ScopedCloudConfig&) = delete;
    ScopedCloudConfig& operator=(const ScopedCloudConfig&) = delete;

    void set(bool present, GameCloudConfig config = GameCloudConfig()) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            stored() = config;
        }
        base::CoreServices s;
        s.globalCloudConfig = present ? &ScopedCloudConfig::answer : &ScopedCloudConfig::none;
        m_scope.replace(s);
    }

private:
    static bool answer(GameCloudConfig* out) {
        std::lock_guard<std::mutex> lock(mutex());
        *out = stored();
        return true;
    }
    static bool none(GameCloudConfig*) { return false; }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static GameCloudConfig& stored() {
        static GameCloudConfig c;
        return c;
    }
    base::testing::ScopedCoreServices m_scope;
};

// Makes the H.265 probe answer `supported` while it lives.
class ScopedH265Probe {
public:
    explicit ScopedH265Probe(bool supported) {
        base::CoreServices s;
        s.h265Supported = supported ? &yes : &no;
        m_scope.replace(s);
    }
    ScopedH265Probe(const ScopedH265Probe&) = delete;
    ScopedH265Probe& operator=(const ScopedH265Probe&) = delete;

private:
    static bool yes() { return true; }
    static bool no() { return false; }
    base::testing::ScopedCoreServices m_scope;
};

}  // namespace cg::client::game::testing
