#pragma once

// The bandwidth engine: five parallel HTTP downloads of "Test216MB.dat" from
// host:port for a set time (5000 ms by default), with the received bytes
// turned into one rate per second (bytes per ms) for the handler.
//
// Threads: Init, start, stop from the owner's thread. The engine's message
// window thread runs every handler call; the controller thread times the
// test; each download runs on a thread of its own and talks to the window
// only through posted messages.

#include "outside/corekit/message_map_utils.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace cg {
namespace client {
namespace env {

// Messages of the engine's window.
enum BandwidthMessage : unsigned {
    kBandwidthMsgFirst = 2024,
    kBandwidthMsgStart = 2025,
    kBandwidthMsgStop = 2026,
    kBandwidthMsgDownloadBytes = 2027,  // wParam: bytes since the previous report; lParam: transfer total
    kBandwidthMsgDownloadFinished = 2028,
    kBandwidthMsgUploadBytes = 2029,
    kBandwidthMsgUploadFinished = 2030,
    kBandwidthMsgLast = 2031,
};

constexpr const char* kBandwidthTestFile = "Test216MB.dat";

// Called on the engine's window thread.
class IBandwidthNotfifyHandler {
public:
    virtual void onDownloadSpeed(uint32_t bytesPerMs) = 0;
    virtual void onDownloadFinished() = 0;
    virtual void onUploadSpeed(uint32_t bytesPerMs) = 0;
    virtual void onUploadFinished() = 0;

protected:
    virtual ~IBandwidthNotfifyHandler() = default;
};

class CBandwidthTester : public corekit::CMessageMapUtils<CBandwidthTester> {
public:
    static constexpr int kTransfers = 5;

    CBandwidthTester();
    ~CBandwidthTester() override;  // runs the stop procedure, ends the window

    // False without a handler (not owned). Creates the window on first use.
    bool Init(const std::string& host, int port, IBandwidthNotfifyHandler* handler);
    // Posts the start or stop message to the window.
    void PostStart() { PostWindowMessage(kBandwidthMsgStart); }
    void PostStop() { PostWindowMessage(kBandwidthMsgStop); }
    // Ends the test: transfers and the controller are told to end and joined.
    // Any thread but the window's own after DestroyMessageWindow; idempotent.
    void StopProcedure();
    void ClearHandler() { m_handler = nullptr; }

    // The last transfer failure (a system or libcurl code and its text).
    int lastErrorCode();
    std::string lastErrorText();
    const std::string& host() const { return m_host; }
    int port() const { return m_port; }

    // The window's dispatch routine.
    long OnWindowMessage(unsigned int message, uintptr_t wParam, intptr_t lParam);

private:
    void OnStart();
    void ControllerProc();
    void DownData(int slot);
    void OnDownloadBytes(uint32_t bytes);
    void setLastError(int code, const char* text);

    std::string m_host;
    int m_port = 0;
    IBandwidthNotfifyHandler* m_handler = nullptr;  // not owned
    int64_t m_durationMs;
    int64_t m_setupLimitMs;

    std::atomic<bool> m_bTestingSpeed{false};
    std::atomic<bool> m_bRun{false};
    std::atomic<int64_t> m_windowStartMs{0};  // 0 until the transfers are launched
    uint32_t m_accumulator = 0;               // window thread only

    std::mutex m_stopMutex;  // guards the threads, m_stopSignalled
    std::condition_variable m_stopEvent;
    bool m_stopSignalled = false;
    std::thread m_controller;
    std::thread m_downloads[kTransfers];

    std::mutex m_errorMutex;  // guards the last error
    int m_lastErrorCode = 0;
    std::string m_lastErrorText;
};

}  // namespace env
}  // namespace client
}  // namespace cg
