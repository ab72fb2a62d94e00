/*
 * Connects the player to the debug port: outgoing records are wrapped in a timestamped envelope,
 * serialised and passed to the port, and the port's notices come back as Qt signals. The senders
 * and the log hook meet in deliver, which holds the port lock shared, while init and uninit swap
 * the port pointer under the exclusive lock. The hook is static and finds the helper through an
 * atomic pointer that is set on first use of instance and cleared on destruction. When a
 * connection ends, a queued relay brings the work of stopping the port back to the owner's thread.
 */
#include "morvacommon/debug/debug_helper.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "gamelink/base/time.h"
#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "outside/configvault/debug_enable.h"
#include "outside/configvault/storage.h"

namespace dbg = cg::client::debug;

namespace {

constexpr const char kDefaultUri[] = "file://debug";

// Set while this thread is inside a port call, so that a line the port
// itself logs does not come back through the hook into the port.
thread_local bool t_inPortCall = false;

// The process-wide object while it lives; the log hook goes through it.
std::atomic<DebugHelper*> g_hookTarget{nullptr};

bool readBool(const char* key, bool fallback) {
    // Starts as the fallback, so a key that getBool leaves unwritten keeps it.
    bool value = fallback;
    cg::sys::config::StorageFactory::instance()->getBool(key, &value);
    return value;
}

std::string readUri() {
    std::string value;
    cg::sys::config::StorageFactory::instance()->getString("debug:uri", &value);
    return value.empty() ? kDefaultUri : value;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

DebugHelper* DebugHelper::instance() {
    static DebugHelper helper;
    // A second static, so the pointer is stored once and only after the constructor has finished;
    // the hook cannot reach a half-built helper.
    static const bool published = (g_hookTarget.store(&helper), true);
    (void)published;
    return &helper;
}

DebugHelper::DebugHelper()
    : m_enabled(cg::sys::config::debugEnabled(cg::sys::config::StorageFactory::instance())),
      m_auto(readBool("debug:auto", false)),
      m_uri(readUri()) {
    // Qt must know the type by this name before it can carry the pointer through a queued
    // connection.
    qRegisterMetaType<const uint8_t*>("const uint8_t*");
}

DebugHelper::~DebugHelper() {
    // At exit the hook stays installed: from here on it finds no helper.
    DebugHelper* self = this;
    // Clears the pointer only if it names this object, so destroying a separately built helper
    // leaves the published one reachable.
    g_hookTarget.compare_exchange_strong(self, nullptr);
    uninit();
}

bool DebugHelper::init() {
    if (m_port) return true;
    dbg::IDebugPort* port = dbg::DebugPortFactory::create();
    if (!port) {
        report_log(REPORT_LOG_WARNING, __FILE__, "DebugHelper::init", __LINE__, "error create debugport");
        return false;
    }
    {
        std::unique_lock<std::shared_mutex> lock(m_portLock);
        m_port = port;
    }
    // Connected before the callback is registered, so a disconnect notice that arrives at once
    // already finds the relay.
    m_disconnectRelay = connect(this, &DebugHelper::toDebugPortDisconnected, this,
                                &DebugHelper::onPortDisconnectedOnMainThread, Qt::QueuedConnection);
    port->setCallback(this);
    return true;
}

void DebugHelper::uninit() {
    dbg::IDebugPort* port = nullptr;
    {
        // Waits for any sender or hook call still inside the port.
        std::unique_lock<std::shared_mutex> lock(m_portLock);
        // Only the pointer is taken under the lock. A line logged during reset or destroy would
        // come back through the hook, which needs the same lock, and would block if it were still
        // held here.
        port = m_port;
        m_port = nullptr;
    }
    if (!port) return;
    port->reset();
    // Otherwise a later init would add a second relay beside this one.
    disconnect(m_disconnectRelay);
    dbg::DebugPortFactory::destroy(port);
}

std::string DebugHelper::sendTarget(const std::string& name) const {
    std::string target = m_uri;
    if (startsWith(target, "ws")) {
        target += "?name=";
        target += cg::client::env::InfoFactory::instance()->getComputerName();
    } else if (startsWith(target, "file")) {
        target += "/";
        target += cg::client::env::InfoFactory::instance()->getProcessId();
        target += "/";
        target += name;
    }
    return target;
}

void DebugHelper::startSend(const std::string& name) {
    if (!m_port) return;
    const std::string target = sendTarget(name);
    const auto before = std::chrono::steady_clock::now();
    m_port->startSend(target.c_str());
    const double costMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    report_log(REPORT_LOG_INFO, __FILE__, "DebugHelper::startSend", __LINE__,
               "debug port start send %s time cost: %lf", target.c_str(), costMs);
}

void DebugHelper::stopSend() {
    if (m_port) {
        m_port->stopSend();
        report_log(REPORT_LOG_INFO, __FILE__, "DebugHelper::stopSend", __LINE__, "debug port stop send");
    }
    m_connected.exchange(false);
    // Emitted without a port too. The signal also queues the relay slot, so the port's stopSend
    // may run a second time from the event loop.
    emit toDebugPortDisconnected();
}

void DebugHelper::onPortDisconnectedOnMainThread() {
    // Calls the port directly, because this class's own stopSend would emit the signal again and
    // queue this slot without end.
    if (m_port) m_port->stopSend();
}

void DebugHelper::onConnected() {
    m_connected.exchange(true);
    emit toDebugPortConnected();
}

void DebugHelper::onReceived(const uint8_t* data, unsigned length) {
    emit toDebugRecived(data, static_cast<int>(length));
}

void DebugHelper::onDisconnected() {
    // Leaves the port alone, since this runs on one of its threads; the relay stops it later.
    m_connected.exchange(false);
    emit toDebugPortDisconnected();
}

bool DebugHelper::deliver(const dbg::DebuggerData& envelope, Channel channel) {
    // Held until the port call returns, which is what makes uninit wait before it frees the port.
    std::shared_lock<std::shared_mutex> lock(m_portLock);
    if (!m_port) return false;
    const std::string bytes = envelope.SerializeAsString();
    const unsigned length = static_cast<unsigned>(bytes.size());
    // Without the mark, a line logged by the port on this thread would enter the hook, take the
    // lock again and call the port from within itself.
    t_inPortCall = true;
    switch (channel) {
        case Channel::Log:
            m_port->sendLog(bytes.data(), length);
            break;
        case Channel::Basic:
            m_port->setBasic(bytes.data(), length);
            break;
        case Channel::Perf:
            m_port->sendPerf(bytes.data(), length);
            break;
        case Channel::Input:
            m_port->sendInput(bytes.data(), length);
            break;
    }
    t_inPortCall = false;
    return true;
}

void DebugHelper::sendEnvData(dbg::DebuggerEnvData* data) {
    if (!data) return;
    dbg::DebuggerData envelope;
    envelope.set_ts(time_ms());
    envelope.set_type(dbg::DDT_ENV);
    envelope.set_allocated_env(data);  // the envelope frees it
    deliver(envelope, Channel::Basic);
}

void DebugHelper::sendPerfData(dbg::DebuggerPerfData* data) {
    if (!data) return;
    dbg::DebuggerData envelope;
    envelope.set_ts(time_ms());
    envelope.set_type(dbg::DDT_PERF);
    envelope.set_allocated_perf(data);
    deliver(envelope, Channel::Perf);
}

void DebugHelper::sendInputData(dbg::DebuggerInputData* data) {
    if (!data) return;
    dbg::DebuggerData envelope;
    envelope.set_ts(time_ms());
    envelope.set_type(dbg::DDT_INPUT);
    envelope.set_allocated_input(data);
    deliver(envelope, Channel::Input);
}

int DebugHelper::debugLogHook(int level, const char* file, int line, const char* function,
                              const char* message) {
    if (t_inPortCall) return 0;
    dbg::DebuggerData envelope;
    envelope.set_ts(time_ms());
    envelope.set_type(dbg::DDT_LOG);
    dbg::DebuggerLogData* log = envelope.mutable_log();
    log->set_level(level);
    // A null text leaves its field unset, as the setter needs a valid string.
    if (file) log->set_file(file);
    log->set_line(line);
    if (function) log->set_function(function);
    if (message) log->set_content(message);
    if (DebugHelper* helper = g_hookTarget.load()) helper->deliver(envelope, Channel::Log);
    return 0;
}
