#pragma once

// The latency engine: times TCP connection set-up to one IPv4 host and port,
// five attempts per run, and hands the average to its handler. The latency
// test and the speed test's network manager drive it.
//
// Threads: Init, Start and Stop from one owner thread; the handler is called
// on the worker thread, which Stop joins (so Stop must not be called from the
// handler).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace cg {
namespace client {
namespace env {

// Receives the result of one run of five attempts, on the worker thread.
class ILatencyNotfifyHandler {
public:
    // The average in ms of the attempts that connected, or -1 when none did.
    virtual void onLatency(int64_t latencyMs) = 0;
    // After onLatency, once per run that was not stopped.
    virtual void onFinished() = 0;

protected:
    virtual ~ILatencyNotfifyHandler() = default;
};

class LatencyMeasure {
public:
    static constexpr int kAttempts = 5;

    LatencyMeasure();
    ~LatencyMeasure();  // stops a running worker
    LatencyMeasure(const LatencyMeasure&) = delete;
    LatencyMeasure& operator=(const LatencyMeasure&) = delete;

    // Stops a running measurement and keeps the target and the handler (not
    // owned; may be null). Always true.
    bool Init(const std::string& host, uint16_t port, ILatencyNotfifyHandler* handler);
    // Launches the worker unless it runs; true when it exists.
    bool Start();
    // Ends the attempt in progress and the rest of the run, joins the worker;
    // a stopped run calls no handler. Always true.
    bool Stop();
    // Clears the target and the handler (the owner's tear-down).
    void Clear();

    // One timed connect. True with the set-up time in ms (at least 1) in
    // latency; false on any failure, latency -1 after the time-out, else 0.
    bool DoLatenctMeasure(uint16_t port, int64_t& latency, const std::string& host);

    // Limit of one attempt, in ms (the default comes from netTestTimings()).
    void setTimeoutMs(int64_t ms) { m_timeoutMs = ms; }

private:
    void WorkProc();

    std::string m_host;
    uint16_t m_port = 0;
    ILatencyNotfifyHandler* m_handler = nullptr;
    int64_t m_timeoutMs;
    int m_stopEvent = -1;  // eventfd, owned; readable while a stop is signalled
    std::atomic<bool> m_stopRequested{false};
    std::shared_ptr<std::thread> m_worker;
};

}  // namespace env
}  // namespace client
}  // namespace cg
