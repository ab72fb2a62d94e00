#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/socket/socket.h"

namespace brisel {
namespace testing {

// Runs the network threads for the whole test binary.
class NetThreadEnvironment : public ::testing::Environment {
public:
    void SetUp() override { NetThread::LaunchAll(); }
    void TearDown() override { NetThread::StopAll(); }
};

// Records what a socket reports (on the input/output thread).
class SocketEvents : public ISocketCallback {
public:
    void OnSocketError(Socket*, int code) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(code);
    }
    void OnDataRead(Socket*) override { ++m_reads; }
    void OnDataCanWrite(Socket*) override { ++m_writables; }

    std::vector<int> errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    int reads() const { return m_reads; }
    int writables() const { return m_writables; }

private:
    std::mutex m_mutex;
    std::vector<int> m_errors;
    std::atomic<int> m_reads{0};
    std::atomic<int> m_writables{0};
};

}  // namespace testing
}  // namespace brisel
