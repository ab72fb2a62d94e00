/*
 * Times TCP connects on a worker thread and reports their average. Start launches WorkProc, which
 * calls DoLatenctMeasure for a fixed number of attempts and then calls the handler, unless the run
 * was stopped. A stop has two parts: m_stopRequested ends the run, and the eventfd wakes an
 * attempt waiting in poll. Stop joins the worker, after which the target and handler can be
 * changed.
 */
#include "gamelink/env/nettest/latency_measure.h"

#include "gamelink/env/nettest/nettest_timings.h"
#include "gamelink/report/report_log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>

namespace cg {
namespace client {
namespace env {

namespace {

// The steady clock does not jump when the system time is set, so differences between two readings
// are true durations.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One read sets an eventfd's counter back to zero. The descriptor is non-blocking, so the next
// read fails instead of waiting, and that ends the loop.
void resetEvent(int fd) {
    uint64_t value;
    for (;;) {
        const ssize_t n = ::read(fd, &value, sizeof(value));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
}

}  // namespace

LatencyMeasure::LatencyMeasure() : m_timeoutMs(netTestTimings().latencyAttemptTimeoutMs) {
    m_stopEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_stopEvent < 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "LatencyMeasure::LatencyMeasure", "failed to create WSA event");
        GAMELINK_LOG(REPORT_LOG_ERROR, "LatencyMeasure::LatencyMeasure", "failed to create the sotp event");
    }
}

LatencyMeasure::~LatencyMeasure() {
    // The worker polls m_stopEvent, so it has to be joined before the descriptor is closed.
    Stop();
    if (m_stopEvent >= 0) ::close(m_stopEvent);
}

bool LatencyMeasure::Init(const std::string& host, uint16_t port, ILatencyNotfifyHandler* handler) {
    // The worker reads the host, port and handler without a lock, so it must have ended before
    // they change.
    Stop();
    m_host = host;
    m_port = port;
    m_handler = handler;
    GAMELINK_LOG(REPORT_LOG_INFO, "LatencyMeasure::Init", "prepare to measure the latency for host %s:%d",
                 host.c_str(), port);
    return true;
}

bool LatencyMeasure::Start() {
    // m_worker stays set after a run has finished by itself, so a new run needs Stop or Init
    // first.
    if (!m_worker) {
        m_stopRequested = false;
        m_worker = std::make_shared<std::thread>([this] { WorkProc(); });
    }
    return m_worker != nullptr;
}

bool LatencyMeasure::Stop() {
    if (!m_worker) return true;
    GAMELINK_LOG(REPORT_LOG_INFO, "LatencyMeasure::Stop", "stop latency measure");
    // Set before the event is written, so that a worker woken by the event finds the flag and ends
    // the whole run, not just the attempt.
    m_stopRequested = true;
    if (m_stopEvent >= 0) {
        uint64_t one = 1;
        (void)::write(m_stopEvent, &one, sizeof(one));
    }
    m_worker->join();
    m_worker.reset();
    return true;
}

void LatencyMeasure::Clear() {
    m_host.clear();
    m_port = 0;
    m_handler = nullptr;
}

bool LatencyMeasure::DoLatenctMeasure(uint16_t port, int64_t& latency, const std::string& host) {
    static const char* const kFn = "LatencyMeasure::DoLatenctMeasure";
    latency = 0;
    if (host.empty()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "empty target ip address");
        return false;
    }
    if (m_stopEvent < 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "invalid stop event");
        return false;
    }
    // A stop that arrived before this attempt ends the run rather than the
    // attempt, so the event is only reset while the run goes on.
    if (m_stopRequested) {
        GAMELINK_LOG(REPORT_LOG_INFO, kFn, "stop event signaled for latency measure.");
        return false;
    }
    resetEvent(m_stopEvent);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "failed to create WSA socket");
        GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "failed to create the socket");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_addr reads a dotted IPv4 address, already in network byte order, and resolves no host
    // names.
    address.sin_addr.s_addr = ::inet_addr(host.c_str());

    bool ok = false;
    int64_t start = nowNs();
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // A connect that ends at once (loopback may answer, or refuse, within the
    // call) is a completed measurement, as one signalled later would be.
    bool doneAtOnce = rc == 0 || errno == ECONNREFUSED;
    // On a non-blocking socket EINPROGRESS is the normal answer, and the outcome is then awaited
    // below. Other errors, apart from a refusal, fail the attempt with latency 0.
    if (rc != 0 && errno != EINPROGRESS && !doneAtOnce) {
        GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "failed to perform asynchronize connect on the socket: %d",
                     errno);
    } else {
        while (true) {
            int64_t elapsed = (nowNs() - start) / 1000000;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {m_stopEvent, POLLIN, 0}};
            int ready = doneAtOnce ? 1 : ::poll(fds, 2, 0);
            if (doneAtOnce) fds[0].revents = POLLOUT;
            elapsed = (nowNs() - start) / 1000000;
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "unexpected error occurs");
                break;
            }
            // Tested before the socket's state, so a connect that completes after the limit still
            // counts as timed out. The -1 sets this apart from other failures, which leave 0.
            if (elapsed >= m_timeoutMs) {
                GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "latency measurement timeout");
                latency = -1;
                break;
            }
            // Any event on the socket completes the measurement. A refused connection is signalled
            // here as well and counts, since the host's answer took the same round trip.
            if (fds[0].revents != 0) {
                // Whole milliseconds are kept, so 2.9 ms becomes 2. An answer within 0.4 ms would
                // give 0 and is raised to 1, so a success is never 0.
                if (elapsed == 0) {
                    GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "mesaure completed, the latency = %d(ms).", 0);
                    elapsed = 1;
                }
                latency = elapsed;
                GAMELINK_LOG(REPORT_LOG_INFO, kFn, "mesaure completed, the latency = %d(ms).",
                             static_cast<int>(elapsed));
                ok = true;
                break;
            }
            if (fds[1].revents != 0) {
                GAMELINK_LOG(REPORT_LOG_INFO, kFn, "stop event signaled for latency measure.");
                break;
            }
            // Neither is set: wait for either, up to the rest of the limit.
            // The wait keeps millisecond resolution without spinning a core.
            int rest = static_cast<int>(m_timeoutMs - elapsed);
            ::poll(fds, 2, rest > 0 ? rest : 0);
        }
    }
    ::close(fd);
    return ok;
}

void LatencyMeasure::WorkProc() {
    uint64_t sum = 0;
    uint64_t successes = 0;
    for (int count = kAttempts - 1; count >= 0 && !m_stopRequested; --count) {
        GAMELINK_LOG(REPORT_LOG_INFO, "LatencyMeasure::WorkProc", "measure the latency at count %d", count);
        int64_t latency = 0;
        if (DoLatenctMeasure(m_port, latency, m_host)) {
            GAMELINK_LOG(REPORT_LOG_INFO, "LatencyMeasure::WorkProc", "measured latency value %" PRId64 " ms",
                         latency);
            sum += static_cast<uint64_t>(latency);
            ++successes;
        } else if (!m_stopRequested) {
            GAMELINK_LOG(REPORT_LOG_ERROR, "LatencyMeasure::WorkProc", "failed to perform the measure: %d",
                         static_cast<int>(latency));
        }
    }
    // Checked again after the loop, because a stop during the last attempt must not reach the
    // handler either.
    if (m_stopRequested) return;
    // Failed attempts are left out of the average: 10, 12 and 15 ms with two failures give 37 / 3
    // = 12. The check for zero successes also prevents a division by zero.
    int64_t result = successes > 0 ? static_cast<int64_t>(sum / successes) : -1;
    if (m_handler) {
        m_handler->onLatency(result);
        m_handler->onFinished();
    }
}

}  // namespace env
}  // namespace client
}  // namespace cg
