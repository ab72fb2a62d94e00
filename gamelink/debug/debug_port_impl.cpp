/*
 * Queues opaque debug records from any thread and lets one worker drain them into a WebSocket or
 * four local files. startSend parses the URI and either opens the files and starts the worker at
 * once, or opens a socket whose open notice starts it later. The worker emits the basic record,
 * then takes out whole queues in rounds until m_running drops to 0. stopSend clears that flag,
 * joins the worker and only then releases the client and closes the files, which lets the worker
 * use them without m_control.
 */
#include "gamelink/debug/debug_port_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <utility>

#include "gamelink/debug/debug_services.h"
#include "gamelink/debug/private_folder.h"

namespace cg::client::debug {
namespace {

// Function names for DEBUG_LOG. Helpers log under the call or thread they serve, so startFile uses
// kStartSend and emit uses kRun.
constexpr const char* kStartSend = "DebugPortImpl::startSend";
constexpr const char* kStopSend = "DebugPortImpl::stopSend";
constexpr const char* kOnOpen = "DebugPortImpl::onOpen";
constexpr const char* kRun = "DebugPortImpl::run";

// The worker's longest wait without a signal.
constexpr std::chrono::milliseconds kWorkerWait(16);
// A file record's length field holds 16 bits.
constexpr size_t kFileRecordMax = 0xffff;

const std::regex& uriPattern() {
    static const std::regex pattern("(ws|file)://([^@/:\\s]+)(:([0-9]{1,5}))?(/\\S*)?",
                                    std::regex::ECMAScript);
    return pattern;
}

// The caller's part of a file target stays below the sink's root: no part
// may be ".." and there is no '\'.
bool safeFileTarget(const std::string& target) {
    if (target.find('\\') != std::string::npos) return false;
    // Whole parts between slashes are compared, so "a/../b" is refused at its second part while
    // "a..b" passes. A trailing '/' leaves begin equal to the size: one last empty part is
    // checked, then the loop ends.
    size_t begin = 0;
    while (begin <= target.size()) {
        size_t end = target.find('/', begin);
        if (end == std::string::npos) end = target.size();
        if (target.compare(begin, end - begin, "..") == 0) return false;
        begin = end + 1;
    }
    return true;
}

// Opening relative to dirFd stays in the folder already opened, whatever happens to its path.
// O_TRUNC empties the file at each start, and O_NOFOLLOW makes the open fail when the name is a
// symbolic link.
std::FILE* openInFolder(int dirFd, const char* name) {
    const int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    // fdopen takes over the descriptor only when it succeeds.
    if (!file) ::close(fd);
    return file;
}

}  // namespace

DebugPortImpl::DebugPortImpl() : DebugPortImpl(std::string(services::tmpPath()) + "norvane/morva/client/") {}

DebugPortImpl::DebugPortImpl(std::string sinkRoot) : m_sinkRoot(std::move(sinkRoot)) {}

DebugPortImpl::~DebugPortImpl() {
    // A port destroyed while sending would leave its worker on freed
    // memory; stop it first.
    bool active;
    {
        std::lock_guard<std::mutex> lock(m_control);
        // A pending socket attempt has no worker yet, but its client holds a pointer to this
        // object for its notices, so it counts as active too. One file handle stands for all four,
        // as startFile keeps all or none.
        active = m_worker.joinable() || m_wsClient || m_basicFile;
    }
    if (active) stopSend();
}

bool DebugPortImpl::setCallback(DebugPortCallback* callback) {
    m_callback.store(callback);
    return true;
}

void DebugPortImpl::push(std::deque<std::string>& queue, const void* data, unsigned length) {
    if (!data && length > 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queue.emplace_back(static_cast<const char*>(data), length);
        // Each call adds one record, so removing one restores the limit: the push that makes 20001
        // drops the oldest.
        if (queue.size() > kDebugPortQueueLimit) queue.pop_front();
    }
    m_wake.notify_one();
}

void DebugPortImpl::sendLog(const void* data, unsigned length) { push(m_logQueue, data, length); }

void DebugPortImpl::sendPerf(const void* data, unsigned length) { push(m_perfQueue, data, length); }

void DebugPortImpl::sendInput(const void* data, unsigned length) { push(m_inputQueue, data, length); }

void DebugPortImpl::setBasic(const void* data, unsigned length) {
    if (!data && length > 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // No wake-up here: the worker copies m_basic once, when it starts. Queued log records are
    // kept.
    m_basic.assign(static_cast<const char*>(data), length);
    m_perfQueue.clear();
    m_inputQueue.clear();
}

void DebugPortImpl::startSend(const char* uri) {
    DEBUG_LOG(REPORT_LOG_TRACE, kStartSend, "%s", "");
    std::unique_lock<std::mutex> lock(m_control);
    // m_running stays 1 after the peer has closed, so even then a new start needs stopSend first.
    if (m_running.load() == 1) {
        DEBUG_LOG(REPORT_LOG_WARNING, kStartSend, "DebugPort WSClient already sending");
        return;
    }
    const std::string text = uri ? uri : "";
    std::smatch match;
    if (!std::regex_match(text, match, uriPattern())) {
        DEBUG_LOG(REPORT_LOG_WARNING, kStartSend, "DebugPort WSClient invalid uri: %s", text.c_str());
        return;
    }
    if (match[1] == "ws") {
        if (m_wsClient) {
            DEBUG_LOG(REPORT_LOG_WARNING, kStartSend, "DebugPort WSClient already inited");
            return;
        }
        // The pattern admits at most five digits, so stoi cannot overflow; 99999 gets this far and
        // fails the range check.
        const int port = match[4].matched ? std::stoi(match[4].str()) : 80;
        if (port < 1 || port > 65535) {
            DEBUG_LOG(REPORT_LOG_WARNING, kStartSend, "DebugPort WSClient invalid port: %s", text.c_str());
            return;
        }
        startSocket(match[2].str(), port, match[5].matched ? match[5].str() : std::string());
        return;
    }
    if (m_basicFile || m_perfFile || m_inputFile || m_logFile) {
        DEBUG_LOG(REPORT_LOG_WARNING, kStartSend, "DebugPort FILE already inited");
        return;
    }
    const std::string target = text.substr(std::char_traits<char>::length("file://"));
    if (!safeFileTarget(target)) {
        DEBUG_LOG(REPORT_LOG_WARNING, kStartSend, "DebugPort WSClient invalid uri: %s", text.c_str());
        return;
    }
    if (!startFile(target)) return;
    // Released first, so that the user's onConnected does not run with m_control held.
    lock.unlock();
    if (DebugPortCallback* callback = m_callback.load()) callback->onConnected();
}

void DebugPortImpl::startSocket(const std::string& host, int port, const std::string& path) {
    m_wsClient = corekit::WSClientFactory::create();
    // Both flags are set before open, because the notice may come on the client's thread before
    // open returns. onOpen then waits for m_control, held here by startSend, and finds m_wsClient
    // in place.
    m_acceptOpen = true;
    m_peerClosed = false;
    const int result = m_wsClient->open(host.c_str(), port, path.c_str(), this);
    if (result != corekit::kWsOk) {
        // Nothing will call back: back to idle rather than waiting for a
        // stopSend to clear the attempt.
        DEBUG_LOG(REPORT_LOG_WARNING, kStartSend, "DebugPort WSClient open failed with %d", result);
        m_acceptOpen = false;
        corekit::WSClientFactory::release(m_wsClient);
        m_wsClient = nullptr;
    }
}

bool DebugPortImpl::startFile(const std::string& target) {
    const std::string folder = m_sinkRoot + target;
    const int dirFd = openPrivateFolder(folder);
    if (dirFd >= 0) {
        m_basicFile = openInFolder(dirFd, "basic.dat");
        m_perfFile = openInFolder(dirFd, "perf.dat");
        m_inputFile = openInFolder(dirFd, "input.dat");
        m_logFile = openInFolder(dirFd, "log.dat");
        ::close(dirFd);
    }
    // Covers a folder that could not be opened as well, since the handles are then still null.
    // closeFiles closes whichever files did open.
    if (!m_basicFile || !m_perfFile || !m_inputFile || !m_logFile) {
        DEBUG_LOG(REPORT_LOG_WARNING, kStartSend, "DebugPort FILE open %s failed", folder.c_str());
        closeFiles();
        return false;
    }
    // Must precede the thread: run takes 0 as the order to finish after one round.
    m_running = 1;
    m_worker = std::thread(&DebugPortImpl::run, this, Sink::kFile);
    return true;
}

void DebugPortImpl::closeFiles() {
    for (std::FILE** file : {&m_basicFile, &m_perfFile, &m_inputFile, &m_logFile}) {
        if (*file) std::fclose(*file);
        *file = nullptr;
    }
}

void DebugPortImpl::stopSend() {
    DEBUG_LOG(REPORT_LOG_TRACE, kStopSend, "%s", "");
    std::thread worker;
    corekit::WSClient* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_control);
        m_acceptOpen = false;  // an onOpen from here on starts nothing
        // Moving the thread out allows the join below without m_control and leaves m_worker
        // unjoinable, ready for the next start.
        worker = std::move(m_worker);
        client = m_wsClient;
    }
    // The empty lock section that follows closes a gap: a worker that has just tested its
    // condition holds m_mutex until it sleeps, so passing through the mutex once ensures that the
    // notification is not sent in between and lost.
    if (m_running.exchange(0) == 1) {
        { std::lock_guard<std::mutex> lock(m_mutex); }
        m_wake.notify_all();
    }
    if (worker.joinable()) worker.join();
    // The client is released outside m_control: its close waits for its
    // thread, which may be waiting for m_control in onOpen.
    if (client) {
        client->close();
        corekit::WSClientFactory::release(client);
    }
    std::lock_guard<std::mutex> lock(m_control);
    if (m_wsClient == client) m_wsClient = nullptr;
    closeFiles();
}

void DebugPortImpl::reset() {
    // Stopping comes first, so a running worker still emits what was queued; only the leftovers
    // are discarded.
    stopSend();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logQueue.clear();
        m_basic.clear();
        m_perfQueue.clear();
        m_inputQueue.clear();
    }
    m_callback.store(nullptr);
}

void DebugPortImpl::onOpen(int code, int subCode) {
    if (code != 0) {
        DEBUG_LOG(REPORT_LOG_WARNING, kOnOpen, "DebugPort::onOpen code %d, sub_code %d", code, subCode);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_control);
        // m_acceptOpen is false once stopSend has begun or an earlier notice has started the
        // worker, so a late or repeated notice ends here.
        if (!m_acceptOpen || !m_wsClient) return;
        if (m_worker.joinable()) {
            // The port has one worker; the one running (the file writer)
            // keeps it.
            DEBUG_LOG(REPORT_LOG_WARNING, kOnOpen, "DebugPort::onOpen while a worker runs, not sending");
            return;
        }
        m_acceptOpen = false;
        m_running = 1;
        m_worker = std::thread(&DebugPortImpl::run, this, Sink::kSocket);
    }
    if (DebugPortCallback* callback = m_callback.load()) callback->onConnected();
}

void DebugPortImpl::onRecv(const uint8_t* data, unsigned length) {
    if (DebugPortCallback* callback = m_callback.load()) callback->onReceived(data, length);
}

void DebugPortImpl::onClose(int code, int subCode) {
    // Set before the callback, so the worker stops sending by the time the user hears of it.
    // m_running is left for stopSend to clear.
    m_peerClosed = true;
    if (DebugPortCallback* callback = m_callback.load()) callback->onDisconnected();
}

void DebugPortImpl::emit(Sink sink, std::FILE* file, const std::string& record) {
    if (sink == Sink::kSocket) {
        // Tested for each record, because the peer may close midway through a batch.
        if (!m_peerClosed.load()) m_wsClient->send(record.data(), static_cast<unsigned>(record.size()));
        return;
    }
    if (record.size() > kFileRecordMax) {
        // exchange returns the previous value, so only the first oversize record in the port's
        // life is logged.
        if (!m_oversizeLogged.exchange(true)) {
            DEBUG_LOG(REPORT_LOG_WARNING, kRun,
                      "DebugPort record of %zu bytes does not fit a file record, dropped", record.size());
        }
        return;
    }
    const unsigned char length[2] = {static_cast<unsigned char>(record.size() >> 8),
                                     static_cast<unsigned char>(record.size() & 0xff)};
    std::fwrite(length, 1, sizeof length, file);
    std::fwrite(record.data(), 1, record.size(), file);
}

void DebugPortImpl::run(Sink sink) {
    // m_wsClient and the files are fixed while the worker runs: stopSend
    // joins it before it releases or closes them.
    const bool toFile = sink == Sink::kFile;
    DEBUG_LOG(REPORT_LOG_TRACE, kRun, toFile ? "writeThread started" : "sendThread started");
    std::string basic;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        basic = m_basic;
    }
    if (!basic.empty()) {
        emit(sink, m_basicFile, basic);
        if (toFile) std::fflush(m_basicFile);
    }
    while (true) {
        std::deque<std::string> log, perf, input;
        bool last;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Records left queued after the peer closed do not satisfy the condition; otherwise
            // the worker would spin on queues it no longer empties.
            m_wake.wait_for(lock, kWorkerWait, [&] {
                return m_running.load() == 0 ||
                       ((toFile || !m_peerClosed.load()) &&
                        !(m_logQueue.empty() && m_perfQueue.empty() && m_inputQueue.empty()));
            });
            // Read before the swap: if it shows 0, every record queued before stopSend cleared the
            // flag is already in the queues and goes out in this round.
            last = m_running.load() == 0;
            // After the peer has closed, records stay queued for the next
            // start rather than go to a closed connection.
            if (toFile || !m_peerClosed.load()) {
                log.swap(m_logQueue);
                perf.swap(m_perfQueue);
                input.swap(m_inputQueue);
            }
        }
        for (const std::string& record : log) emit(sink, m_logFile, record);
        for (const std::string& record : perf) emit(sink, m_perfFile, record);
        for (const std::string& record : input) emit(sink, m_inputFile, record);
        if (toFile && !(log.empty() && perf.empty() && input.empty())) {
            std::fflush(m_logFile);
            std::fflush(m_perfFile);
            std::fflush(m_inputFile);
        }
        if (last) break;
    }
    DEBUG_LOG(REPORT_LOG_TRACE, kRun, toFile ? "writeThread stopped" : "sendThread stopped");
}

IDebugPort* DebugPortFactory::create() { return new DebugPortImpl(); }

void DebugPortFactory::destroy(IDebugPort* port) { delete port; }

}  // namespace cg::client::debug
