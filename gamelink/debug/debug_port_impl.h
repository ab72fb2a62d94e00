#pragma once

// The debug port behind IDebugPort (debug_port.h), and its WebSocket
// notices.
//
// Threads and locks:
//   - m_mutex guards the basic record and the three queues only; the
//     worker swaps the queues out under it and emits outside it.
//   - m_control guards the WebSocket client, the file handles, the worker
//     slot and m_acceptOpen; startSend and stopSend take it, and so does
//     onOpen when it starts the socket sender, so a worker is started only
//     while the port wants one and stopSend always finds it to join.
//   - The worker never takes m_control.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "gamelink/debug/debug_port.h"
#include "outside/corekit/ws_client.h"

namespace cg::client::debug {

class DebugPortImpl : public IDebugPort, public corekit::WSClientCallback {
public:
    // The file sink's folders lie below sinkRoot (ending in '/'); the
    // default is the temporary folder's "norvane/morva/client/".
    DebugPortImpl();
    explicit DebugPortImpl(std::string sinkRoot);
    ~DebugPortImpl() override;

    bool setCallback(DebugPortCallback* callback) override;
    void sendLog(const void* data, unsigned length) override;
    void setBasic(const void* data, unsigned length) override;
    void sendPerf(const void* data, unsigned length) override;
    void sendInput(const void* data, unsigned length) override;
    void startSend(const char* uri) override;
    void stopSend() override;
    void reset() override;

    // corekit::WSClientCallback, on the client's thread.
    void onOpen(int code, int subCode) override;
    void onRecv(const uint8_t* data, unsigned length) override;
    void onClose(int code, int subCode) override;

private:
    enum class Sink { kSocket, kFile };
    void push(std::deque<std::string>& queue, const void* data, unsigned length);
    // m_control held.
    void startSocket(const std::string& host, int port, const std::string& path);
    // The four files open and the writer started; m_control held.
    bool startFile(const std::string& target);
    void closeFiles();  // m_control held
    void run(Sink sink);
    void emit(Sink sink, std::FILE* file, const std::string& record);

    const std::string m_sinkRoot;
    std::atomic<DebugPortCallback*> m_callback{nullptr};  // not owned

    // Owned while open; written under m_control, used by the file writer
    // between its start and its join.
    std::FILE* m_basicFile = nullptr;
    std::FILE* m_perfFile = nullptr;
    std::FILE* m_inputFile = nullptr;
    std::FILE* m_logFile = nullptr;
    corekit::WSClient* m_wsClient = nullptr;  // owned from startSend to stopSend

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_basic;
    std::deque<std::string> m_perfQueue;
    std::deque<std::string> m_inputQueue;
    std::deque<std::string> m_logQueue;

    std::atomic<int> m_running{0};          // 1 while the worker is meant to run
    std::atomic<bool> m_peerClosed{false};  // the WebSocket ended: send nothing more
    std::atomic<bool> m_oversizeLogged{false};

    std::mutex m_control;
    bool m_acceptOpen = false;  // a WebSocket attempt is pending and wanted
    std::thread m_worker;
};

}  // namespace cg::client::debug
