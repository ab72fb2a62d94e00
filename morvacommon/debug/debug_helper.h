#pragma once

// The player's one client of the client core's debug port: it wraps the
// environment, performance, input and log records it is given in a
// DebuggerData envelope, hands the serialised bytes to the port, and turns
// the port's notices into Qt signals. It never decides when to send: the game
// session driver does.
//
// Settings, read once while the object is built, from the configuration
// storage: "debug:enable" (default on), "debug:auto" (default off),
// "debug:uri" (default "file://debug" when missing or empty).
//
// Threads: init, uninit, startSend, stopSend and the queued slot run on the
// thread the object lives on (the player's main thread: instance() is first
// called there, by the start-up's init). The send* operations and the log
// hook may run on any thread; uninit waits until none of them uses the port
// before freeing it. The port's notices arrive on the port's threads and only
// touch the atomic flag and emit signals: receivers on other threads connect
// with queued connections.

#include <QObject>

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "gamelink/debug/debug_port.h"
#include "morvacommon/debug/player_debug.pb.h"

class DebugHelper : public QObject, public cg::client::debug::DebugPortCallback {
    Q_OBJECT

public:
    // The process-wide object, built on first use and destroyed at exit.
    static DebugHelper* instance();

    // Reads the settings from the process-wide storage. Public so that tests
    // can build their own after loading a storage file; the player uses
    // instance().
    DebugHelper();
    ~DebugHelper() override;
    DebugHelper(const DebugHelper&) = delete;
    DebugHelper& operator=(const DebugHelper&) = delete;

    // Creates the port and registers as its callback; false (logged) when the
    // port cannot be made, and the helper runs on without one.
    bool init();
    // Stops the port, drops its queued records and frees it. Nothing without
    // a port.
    void uninit();

    bool isEnabled() const { return m_enabled; }
    bool isAuto() const { return m_auto; }
    bool isConnected() const { return m_connected.load(); }
    // The configured uri, without what startSend adds.
    std::string uri() const { return m_uri; }

    // Starts sending: a "ws" uri gets "?name=" and the computer name, a
    // "file" uri gets "/", the process id, "/" and `name`; any other uri is
    // passed on and the port refuses it. Nothing without a port.
    void startSend(const std::string& name);
    // Stops the port (with one); always clears the connected flag and emits
    // toDebugPortDisconnected.
    void stopSend();
    // The target startSend passes to the port for `name`.
    std::string sendTarget(const std::string& name) const;

    // Each takes ownership of the record (null is ignored). With a port the
    // record is wrapped, stamped with time_ms() and handed over; without one
    // it is freed and nothing is sent.
    void sendEnvData(cg::client::debug::DebuggerEnvData* data);
    void sendPerfData(cg::client::debug::DebuggerPerfData* data);
    void sendInputData(cg::client::debug::DebuggerInputData* data);

    // The log hook (report_set_log_hook): forwards every line to the port as
    // a log record; drops it without a port. Any thread.
    static int debugLogHook(int level, const char* file, int line, const char* function, const char* message);

signals:
    void toDebugPortConnected();
    // `data` is valid only while the emission runs: a receiver reached
    // through a queued connection must not read it.
    void toDebugRecived(const uint8_t* data, int len);
    void toDebugPortDisconnected();

public slots:
    // Stops the port after the viewer closed the connection.
    void onPortDisconnectedOnMainThread();

private:
    // DebugPortCallback, on the port's threads.
    void onConnected() override;
    void onReceived(const uint8_t* data, unsigned length) override;
    void onDisconnected() override;

    // Which port operation an envelope goes to.
    enum class Channel { Log, Basic, Perf, Input };
    // Serialises the envelope and passes it to the port under the shared
    // lock; false without a port.
    bool deliver(const cg::client::debug::DebuggerData& envelope, Channel channel);

    const bool m_enabled;
    const bool m_auto;
    const std::string m_uri;
    std::atomic<bool> m_connected{false};
    // Owned. Written on the owner thread under m_portLock held exclusively;
    // read by the senders and the hook under it held shared.
    cg::client::debug::IDebugPort* m_port = nullptr;
    mutable std::shared_mutex m_portLock;
    QMetaObject::Connection m_disconnectRelay;
};
