#include "outside/lumeta/lumeta_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "outside/lumeta/lumeta_pipeline.h"
#include "outside/lumeta/lumeta_thread_pool.h"

namespace {

constexpr const char* kLaunchEvent = "kzt_applaunched";
constexpr int kTries = 3;
constexpr size_t kSendPiece = 512;
constexpr size_t kReceivePiece = 2048;
constexpr size_t kAppKeyLength = 16;
// What lumeta_stop waits for the queued reports at most: past it, the
// exchange in progress is given up and each report still queued fails at
// once, so quitting with an unreachable or silent collector costs seconds,
// not three receive time-outs per queued report.
constexpr int64_t kStopDrainMs = 3000;
// How often a waiting exchange looks at the stop deadline.
constexpr int kWaitSliceMs = 100;

int64_t steadyClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct ClientState {
    std::mutex mutex;  // guards everything below
    LumetaSettings settings;
    lumeta::ClientFields fields;
    std::string productName;
    bool stopped = true;
    bool launchSent = false;
    std::unique_ptr<lumeta::ThreadPool> pool;
};

// Never destroyed: a worker or a late caller may still use it while the
// process exits.
ClientState& state() {
    static ClientState* s = new ClientState;
    return *s;
}

std::atomic<LumetaClock> g_clock{&steadyClockMs};

// The steady-clock time past which exchanges give up; 0 while no stop runs.
std::atomic<int64_t> g_drainDeadlineMs{0};

bool drainTimeIsOver() {
    const int64_t deadline = g_drainDeadlineMs.load();
    return deadline != 0 && steadyClockMs() >= deadline;
}

enum class Wait { kReady, kTimedOut, kStopping, kFailed };

// Waits for `events` on fd for up to timeoutMs, in slices so that a stop's
// deadline ends the wait.
Wait waitFor(int fd, short events, int timeoutMs) {
    const int64_t end = steadyClockMs() + timeoutMs;
    for (;;) {
        if (drainTimeIsOver()) return Wait::kStopping;
        const int64_t left = end - steadyClockMs();
        if (left <= 0) return Wait::kTimedOut;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
        if (n < 0 && errno != EINTR) return Wait::kFailed;
        if (n > 0) return Wait::kReady;
    }
}

// A non-blocking connect that takes at most timeoutMs.
bool connectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS) return false;
        if (waitFor(fd, POLLOUT, timeoutMs) != Wait::kReady) return false;
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    }
    return true;
}

lumeta::PackageKeys currentKeys() {
    ClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return {s.settings.packageKey, s.settings.wrappedPackageKey};
}

class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The outcome lines of one sent event.
void printOutcome(const char* eventName, const lumeta::ResponsePackage* answer) {
    if (answer)
        lumeta_print(6, "[lumeta]%s event report success! CMD:%d result:%d", eventName, answer->command,
                     answer->result);
    else
        lumeta_print(3, "[lumeta]%s event report failure!", eventName);
}

}  // namespace

void lumeta_configure(const LumetaSettings& settings) {
    ClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings = settings;
}

LumetaSettings lumeta_settings() {
    ClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings;
}

void lumeta_set_client_fields(const LumetaClientFields& fields) {
    ClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fields.userId = fields.userId;
    s.fields.deviceId = fields.deviceId;
    s.fields.manufacturer = fields.manufacturer;
    s.fields.model = fields.model;
    s.fields.osText = fields.osText;
    s.fields.appVersion = fields.version;
    s.fields.productWord = fields.productWord;
    s.productName = fields.productName;
}

namespace {

// Starts a stopped client; true when the launch event is now to be sent
// (once per process, whatever its outcome).
bool startClient(const char* channel) {
    lumeta_print(5, "[lumeta]lumeta_init %s", channel ? channel : "(null)");
    ClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) {
        s.stopped = false;
        s.fields.sdkVersion = "0.1.1.1";
        s.fields.sdkName = "lumetac";
        s.fields.kind = 2;
        s.fields.appKey = s.settings.applicationKey.substr(0, kAppKeyLength);
        s.fields.channel = channel ? channel : "unknown";
        if (!s.pool) s.pool = std::make_unique<lumeta::ThreadPool>(1);
    }
    if (s.stopped || s.launchSent) return false;
    s.launchSent = true;
    return true;
}

void sendLaunchEvent(const lumeta::RequestPackage* request) {
    std::unique_ptr<lumeta::ResponsePackage> answer = lumeta_send(request);
    printOutcome(kLaunchEvent, answer.get());
}

}  // namespace

void lumeta_init(const char* channel) {
    if (!startClient(channel)) return;
    std::unique_ptr<lumeta::RequestPackage> request = lumeta_build_event(kLaunchEvent, nullptr);
    sendLaunchEvent(request.get());
}

void lumeta_init_async(const char* channel) {
    if (!startClient(channel)) return;
    // Built now, as the synchronous launch stamps it.
    std::shared_ptr<lumeta::RequestPackage> request = lumeta_build_event(kLaunchEvent, nullptr);
    ClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A stop since the start took the pool: the launch event goes the way
    // of every report made after a stop.
    if (s.stopped || !s.pool) return;
    s.pool->enqueue([request] { sendLaunchEvent(request.get()); });
}

void lumeta_stop() {
    ClientState& s = state();
    std::unique_ptr<lumeta::ThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopped = true;
        pool = std::move(s.pool);
    }
    // Outside the lock: the pool's last tasks may still use the client.
    if (pool) {
        g_drainDeadlineMs.store(steadyClockMs() + kStopDrainMs);
        pool->stop();
        g_drainDeadlineMs.store(0);
    }
}

bool lumeta_is_stopped() {
    ClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.stopped;
}

std::unique_ptr<lumeta::RequestPackage> lumeta_build_event(const char* eventName, const char* callerText) {
    lumeta::ClientFields fields;
    {
        ClientState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        fields = s.fields;
    }
    return lumeta::buildEvent(fields, eventName, callerText, g_clock.load()());
}

int lumeta_report_async(const char* eventName, const char* callerText) {
    if (lumeta_is_stopped()) return -5;
    if (eventName == nullptr || eventName[0] == '\0') return -1;
    std::shared_ptr<lumeta::RequestPackage> request = lumeta_build_event(eventName, callerText);
    if (!request) return -1;
    ClientState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) return -5;
    if (!s.pool) return 0;
    // lumeta_stop takes the pool out under this lock before stopping it, so
    // a pool found here still takes tasks.
    s.pool->enqueue([request, name = std::string(eventName)] {
        lumeta_print(6, "[lumeta]asyn report event: %s", name.c_str());
        const std::unique_ptr<lumeta::ResponsePackage> answer = lumeta_send(request.get());
        printOutcome(name.c_str(), answer.get());
    });
    return 0;
}

bool lumeta_encode_request(const lumeta::RequestPackage& request, lumeta::Bytes& frame) {
    return lumeta::encodeRequest(request, currentKeys(), frame);
}

std::unique_ptr<lumeta::ResponsePackage> lumeta_decode_answer(const uint8_t* data, size_t size) {
    return lumeta::decodeAnswer(data, size, currentKeys());
}

std::unique_ptr<lumeta::ResponsePackage> lumeta_send(const lumeta::RequestPackage* request) {
    if (request == nullptr) return nullptr;
    lumeta::Bytes frame;
    if (!lumeta_encode_request(*request, frame)) {
        lumeta_print(3, "[lumeta]Building the request frame failed");
        return nullptr;
    }
    const LumetaSettings settings = lumeta_settings();
    const std::string& host = request->command == lumeta::RequestPackage::kCommandStrategy
                                  ? settings.strategyHost
                                  : settings.eventHost;
    lumeta::ResponseBuffer response;
    for (int attempt = 0; attempt < kTries && !drainTimeIsOver(); ++attempt) {
        // Each try collects one answer: bytes a failed try left are dropped.
        response.clear();
        if (lumeta_exchange(host.c_str(), frame.data(), frame.size(), response) == 0)
            return lumeta_decode_answer(response.data(), response.size());
    }
    return nullptr;
}

int lumeta_exchange(const char* host, const uint8_t* frame, size_t length, lumeta::ResponseBuffer& response) {
    const LumetaSettings settings = lumeta_settings();
    const char* port = settings.port.c_str();
    if (host == nullptr || (frame == nullptr && length > 0)) return 1;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host, port, &hints, &found);
    if (gai != 0 || found == nullptr) {
        char message[1024];
        std::snprintf(message, sizeof(message), "%s",
                      gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai));
        lumeta_print(3, "[lumeta]Could not resolve host: %s\n", message);
        if (found) ::freeaddrinfo(found);
        return 1;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

    Socket sock(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    // The receive time-out bounds the connect too: an address that drops
    // the handshake would otherwise hold the worker for minutes.
    const int timeoutMs = std::max(settings.receiveTimeoutMs, 1);
    const bool connected =
        sock.fd() >= 0 && connectWithin(sock.fd(), found->ai_addr, found->ai_addrlen, timeoutMs);
    if (!connected) {
        lumeta_print(3, "[lumeta]Could not make connection to '%s' on port '%s'", host, port);
        return 1;
    }

    lumeta_print(6, "[lumeta][ %d ] byte need to send.", static_cast<int>(length));
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(sock.fd(), frame + sent, std::min(kSendPiece, length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            waitFor(sock.fd(), POLLOUT, timeoutMs) == Wait::kReady)
            continue;
        if (n <= 0) {
            lumeta_print(3, "[lumeta]Sending request failed");
            return 1;
        }
        sent += static_cast<size_t>(n);
    }

    lumeta_print(6, "[lumeta]Receiving data ...");
    for (;;) {
        // Nothing arriving for the receive time-out fails the try.
        if (waitFor(sock.fd(), POLLIN, timeoutMs) != Wait::kReady) {
            lumeta_print(3, "[lumeta]Fetching response failed");
            return 1;
        }
        uint8_t piece[kReceivePiece];
        const ssize_t n = ::recv(sock.fd(), piece, sizeof(piece), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            lumeta_print(3, "[lumeta]Fetching response failed");
            return 1;
        }
        if (n == 0) return 0;  // the service closed: the answer is whole
        if (!response.append(piece, static_cast<size_t>(n))) {
            lumeta_print(3, "[lumeta]Failed to append to buffer.\n");
            return 1;
        }
    }
}

void lumeta_set_clock(LumetaClock clock) { g_clock = clock ? clock : &steadyClockMs; }
