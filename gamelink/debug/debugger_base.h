#pragma once

// The operations every debugger kind shares: enable, disable, isEnabled and
// write over one DebuggerDumpFile, serialised by one recursive mutex (a
// failure inside the log debugger's write logs through report_log, which
// comes back into the same debugger on the same thread).
//
// Kinds derive from DebuggerBase<TheirInterface> and add their typed writes,
// which build and serialise their message before calling write.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "gamelink/debug/debug_services.h"
#include "gamelink/debug/debugger_dump_file.h"

namespace cg::client::debug {

template <class Interface>
class DebuggerBase : public Interface {
public:
    // `fileName`: the kind's dump file name inside the dump folder.
    explicit DebuggerBase(std::string fileName) : m_fileName(std::move(fileName)) {}
    ~DebuggerBase() override { DebuggerBase::disable(); }

    bool enable(const char* dumpDir) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_enabled.load()) return true;
        if (!dumpDir || !*dumpDir) {
            DEBUG_LOG(REPORT_LOG_INFO, "cg::client::debug::IDebugger::enable", "invalid param");
            return false;
        }
        std::string path = dumpDir;
        if (path.back() != '/') path += '/';
        path += m_fileName;
        if (!m_file.open(path)) {
            DEBUG_LOG(REPORT_LOG_WARNING, "cg::client::debug::IDebugger::enable", "open file %s failed",
                      path.c_str());
            return false;
        }
        const uint64_t dropped = m_file.droppedRecords();
        m_file.write(0, 0, 0, 0, nullptr, true);
        m_enabled.store(true);
        if (dropped != m_droppedReported) {
            DEBUG_LOG(REPORT_LOG_INFO, "cg::client::debug::IDebugger::enable",
                      "%llu records made while disabled were dropped from the cache of %s",
                      static_cast<unsigned long long>(dropped - m_droppedReported), m_fileName.c_str());
            m_droppedReported = dropped;
        }
        return true;
    }

    void disable() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_enabled.load()) return;
        m_enabled.store(false);
        m_file.close();
    }

    bool isEnabled() override { return m_enabled.load(); }

    bool write(uint8_t type, uint8_t subType, const void* data, int32_t len) override {
        if (!data) {
            DEBUG_LOG(REPORT_LOG_INFO, "cg::client::debug::IDebugger::write", "invalid param");
            return false;
        }
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_file.write(type, subType, services::timeMs(), static_cast<int64_t>(len), data,
                            m_enabled.load());
    }

protected:
    // Held by typed writes that make more than one record, so that the
    // records stay together across a concurrent enable or disable.
    std::recursive_mutex& mutex() { return m_mutex; }
    const std::string& fileName() const { return m_fileName; }

private:
    std::atomic<bool> m_enabled{false};
    const std::string m_fileName;
    DebuggerDumpFile m_file;
    std::recursive_mutex m_mutex;
    uint64_t m_droppedReported = 0;
};

}  // namespace cg::client::debug
