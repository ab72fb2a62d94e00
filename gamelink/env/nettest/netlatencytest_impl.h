/*
 * Connects the latency engine to the public test interface: one object is both the test the caller
 * holds and the handler the engine reports to. Whether m_measure exists is the whole running
 * state, so isRunning() stays true after a result until stop().
 */
#pragma once

#include "gamelink/env/nettest/latency_measure.h"
#include "gamelink/env/nettest/netlatencytest.h"

#include <cstdint>
#include <memory>
#include <string>

namespace cg {
namespace client {
namespace env {

class NetLatencyTestImpl : public INetLatencyTest, public ILatencyNotfifyHandler {
public:
    NetLatencyTestImpl() = default;
    ~NetLatencyTestImpl() override = default;

    bool start(const char* host, int port, NetLatencyTestCallback* callback) override;
    void stop() override;
    bool isRunning() override { return m_measure != nullptr; }

private:
    // On the worker thread.
    void onLatency(int64_t latencyMs) override;
    void onFinished() override;

    std::unique_ptr<LatencyMeasure> m_measure;     // none while idle
    NetLatencyTestCallback* m_callback = nullptr;  // not owned
    // Valid only while m_hasResult is true.
    int64_t m_result = -1;
    bool m_hasResult = false;
    std::string m_host;
    int m_port = 0;
};

}  // namespace env
}  // namespace client
}  // namespace cg
