/*
 * Measures download speed by running parallel HTTP transfers for a fixed time and turning their
 * byte counts into rates. A posted start message leads to OnStart, which launches the controller
 * thread; that thread launches the DownData threads and then waits for the time limit or a stop.
 * The libcurl callbacks post byte counts back to the window, where OnDownloadBytes adds them up
 * and calls the handler. Two atomic flags, m_bTestingSpeed and m_bRun, keep the transfers going,
 * and clearing either one ends them. Init has to come before a start, and StopProcedure joins the
 * threads.
 */
#include "gamelink/env/nettest/bandwidth_tester.h"

#include "gamelink/base/time.h"
#include "gamelink/env/nettest/nettest_timings.h"
#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"

#include <curl/curl.h>

#include <chrono>

namespace cg {
namespace client {
namespace env {

namespace {

// Limits how often a transfer posts: with more than 20 ms between reports, five transfers together
// stay below 250 messages a second.
constexpr int64_t kReportIntervalMs = 20;
const char* const kUserAgent = "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)";

// One download's progress, shared with libcurl's callbacks.
struct Transfer {
    // The flags are pointers to the tester's own atomics, so a callback sees a stop while
    // curl_easy_perform is still running. The counters carry over between tries, but a repeat
    // happens only when no headers, and so no body bytes, were received.
    CBandwidthTester* tester;
    const std::atomic<bool>* testing;
    const std::atomic<bool>* run;
    bool headersDone = false;
    int64_t total = 0;
    int64_t sinceReport = 0;
    int64_t lastReportMs = 0;
};

// libcurl passes one complete header line per call, so a line of just CR LF is the blank line that
// ends the headers. Returning the full size tells libcurl to go on.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (n == 2 && data[0] == '\r' && data[1] == '\n') t->headersDone = true;
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->headersDone = true;
    // A return value other than the size passed in makes libcurl abort with a write error;
    // DownData sees the cleared flag and does not record it as a failure.
    if (!*t->testing || !*t->run) return 0;  // ends the transfer
    t->total += static_cast<int64_t>(n);
    t->sinceReport += static_cast<int64_t>(n);
    int64_t now = time_ms();
    // Bytes pile up in sinceReport until the interval has passed. Blocks of 1024 bytes arriving 5,
    // 12 and 21 ms after the last report go out as one message of 3072.
    if (now - t->lastReportMs > kReportIntervalMs) {
        t->tester->PostWindowMessage(kBandwidthMsgDownloadBytes, static_cast<uintptr_t>(t->sinceReport),
                                     static_cast<intptr_t>(t->total));
        t->sinceReport = 0;
        t->lastReportMs = now;
    }
    return n;
}

// Also called while connecting or waiting for the answer, so a stop ends a
// transfer whose server sends nothing.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return (*t->testing && *t->run) ? 0 : 1;
}

}  // namespace

CBandwidthTester::CBandwidthTester()
    : m_durationMs(netTestTimings().downloadDurationMs),
      m_setupLimitMs(netTestTimings().downloadSetupLimitMs) {
    // A function-local static is initialised once even when testers are built on several threads,
    // and here that happens before a tester can start a transfer.
    static const CURLcode kGlobal = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)kGlobal;
}

CBandwidthTester::~CBandwidthTester() {
    // The window goes first, so that no start message can launch threads after StopProcedure has
    // joined them. Destroying a std::thread that is still joinable would terminate the process.
    DestroyMessageWindow();
    StopProcedure();
}

bool CBandwidthTester::Init(const std::string& host, int port, IBandwidthNotfifyHandler* handler) {
    if (!handler) {
        GAMELINK_LOG(REPORT_LOG_INFO, "CBandwidthTester::Init", "Invalid Param ");
        return false;
    }
    m_host = host;
    m_handler = handler;
    m_port = port;
    CreateMessageWindow();
    // Zero means that no measuring window is open, and OnDownloadBytes drops samples until the
    // controller sets a time.
    m_windowStartMs = 0;
    m_accumulator = 0;
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopSignalled = false;
    return true;
}

long CBandwidthTester::OnWindowMessage(unsigned int message, uintptr_t wParam, intptr_t) {
    // The result is 1 for numbers from 2024 to 2031, including those the switch ignores, and 0 for
    // others.
    if (message < kBandwidthMsgFirst || message > kBandwidthMsgLast) return 0;
    switch (message) {
        case kBandwidthMsgStart:
            OnStart();
            break;
        case kBandwidthMsgStop:
            StopProcedure();
            break;
        case kBandwidthMsgDownloadBytes:
            OnDownloadBytes(static_cast<uint32_t>(wParam));
            break;
        case kBandwidthMsgDownloadFinished:
            if (m_handler) m_handler->onDownloadFinished();
            break;
        case kBandwidthMsgUploadFinished:
            if (m_handler) m_handler->onUploadFinished();
            break;
        default:
            break;  // nothing sends upload samples
    }
    return 1;
}

void CBandwidthTester::OnStart() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    // The controller stays joinable after its function has returned, so a second start has no
    // effect until StopProcedure has taken the thread away.
    if (m_controller.joinable()) return;
    m_bTestingSpeed = true;
    m_bRun = false;
    m_stopSignalled = false;
    m_controller = std::thread([this] { ControllerProc(); });
}

void CBandwidthTester::ControllerProc() {
    // Must be set before the downloads are launched, since the loop in DownData ends at once when
    // it is false.
    m_bRun = true;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        for (int slot = 0; slot < kTransfers; ++slot) {
            // Assigning to a std::thread that is still joinable terminates the process, so a
            // thread left in the slot is joined first.
            if (m_downloads[slot].joinable()) m_downloads[slot].join();
            m_downloads[slot] = std::thread([this, slot] { DownData(slot); });
        }
    }
    m_windowStartMs = time_ms();
    bool stopped;
    {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        // wait_for returns the predicate's value: true for a stop, false when the time ran out.
        // The predicate is also checked before sleeping, so a stop signalled earlier is not
        // missed.
        stopped = m_stopEvent.wait_for(lock, std::chrono::milliseconds(m_durationMs),
                                       [this] { return m_stopSignalled; });
    }
    PostWindowMessage(kBandwidthMsgDownloadFinished);
    // After a time-out this is what ends the transfers; after a stop, StopProcedure clears the
    // flag itself.
    if (!stopped) m_bRun = false;
}

void CBandwidthTester::OnDownloadBytes(uint32_t bytes) {
    int64_t start = m_windowStartMs;
    if (start == 0) return;
    m_accumulator += bytes;
    int64_t now = time_ms();
    if (now - start >= 1000) {
        // Dividing by the time really elapsed keeps the rate right when a sample arrives late:
        // 2,500,000 bytes over 1,250 ms give 2,000 bytes per ms. A window closes only when a
        // sample arrives, so a silent period produces no call.
        if (m_handler) m_handler->onDownloadSpeed(static_cast<uint32_t>(m_accumulator / (now - start)));
        m_accumulator = 0;
        m_windowStartMs = now;
    }
}

void CBandwidthTester::setLastError(int code, const char* text) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_lastErrorCode = code;
    m_lastErrorText = text;
}

int CBandwidthTester::lastErrorCode() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastErrorCode;
}

std::string CBandwidthTester::lastErrorText() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastErrorText;
}

void CBandwidthTester::DownData(int slot) {
    static const char* const kFn = "CBandwidthTester::DownData";
    GAMELINK_LOG(REPORT_LOG_INFO, kFn, "[speedtest]Start Down Data : TID=%d.url=%s:%d/%s", slot,
                 m_host.c_str(), m_port, kBandwidthTestFile);
    if (!m_bTestingSpeed) {
        GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "[speedtest] invalid param.tid=%d", slot);
        return;
    }
    const char* userId = user_internal::UserInternalFactory::instance()->getUserId();
    std::string agent = std::string(kUserAgent) + " " + (userId ? userId : "");
    std::string url = "http://" + m_host + ":" + std::to_string(m_port) + "/" + kBandwidthTestFile;

    Transfer transfer{this, &m_bTestingSpeed, &m_bRun};
    // Taken once, outside the loop, so the set-up limit covers all tries together.
    int64_t setupStart = time_ms();
    bool setUp = false;
    CURLcode rc = CURLE_OK;
    long osErrno = 0;
    // One transfer per try; a try that failed before the answer's headers is
    // repeated (the set-up of the original loop), one that failed later ends.
    while (m_bRun && m_bTestingSpeed) {
        CURL* curl = curl_easy_init();
        if (!curl) break;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1024L);
        // Keeps libcurl from using signals, which is required when transfers run on several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        // Progress callbacks are off by default; without this line onProgress would not run and a
        // silent server could hold up a stop.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        transfer.lastReportMs = time_ms();
        rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
        curl_easy_cleanup(curl);
        setUp = transfer.headersDone;
        // A stop makes the callbacks abort the transfer, which also gives an error code; this
        // keeps it from being stored as a failure.
        bool stopped = !m_bRun || !m_bTestingSpeed;
        if (rc != CURLE_OK && !stopped) {
            // The system's error number is preferred because it is more specific; libcurl's code
            // stands in when there is none.
            int code = osErrno != 0 ? static_cast<int>(osErrno) : static_cast<int>(rc);
            if (setUp) {
                setLastError(code, "WinHttpReadData or InternetReadFile failed");
                GAMELINK_LOG(REPORT_LOG_ERROR, kFn,
                             "[speedtest]InternetReadFile failed: %d=Tid:%d, LastError=%d",
                             static_cast<int>(rc), slot, code);
            } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
                setLastError(code, "WinHttpSendRequest failed");
                GAMELINK_LOG(REPORT_LOG_ERROR, kFn, "[speedtest]HttpSendRequest failed. LastError=%d", code);
            } else {
                setLastError(code, "WinHttpReceiveResponse failed");
                GAMELINK_LOG(REPORT_LOG_INFO, kFn, "[speedtest]HttpQueryInfo failed. LastError=%d", code);
            }
        }
        if (setUp || stopped || time_ms() - setupStart >= m_setupLimitMs) break;
    }
    GAMELINK_LOG(REPORT_LOG_INFO, kFn, "[speedtest]dInitWindInetResourceTimeCost=%f,TID=%d",
                 static_cast<double>(time_ms() - setupStart), slot);
    if (!setUp)
        GAMELINK_LOG(REPORT_LOG_ERROR, kFn,
                     "[speedtest]InitWinInetResouce Quit.bResult=%d, m_DownRecordData.m_bRun=%d", 0,
                     m_bRun ? 1 : 0);
    GAMELINK_LOG(REPORT_LOG_INFO, kFn, "[speedtest] Finished:Down:Tid:%d, downloadsize=%d", slot,
                 static_cast<int>(transfer.total));
}

// The controller is joined before the download threads are taken, because until it ends it may
// still be filling m_downloads. Both joins happen without m_stopMutex, which ControllerProc needs
// in order to finish. A repeated call finds empty thread objects and joins nothing.
void CBandwidthTester::StopProcedure() {
    std::thread controller;
    std::thread downloads[kTransfers];
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bTestingSpeed = false;
        // Set under the mutex so the controller cannot check the flag, miss the notification and
        // then sleep for the full duration.
        m_stopSignalled = true;
        controller = std::move(m_controller);
    }
    m_stopEvent.notify_all();
    if (controller.joinable()) controller.join();
    // Cleared only after the join, because ControllerProc sets it to true when it begins.
    m_bRun = false;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        for (int i = 0; i < kTransfers; ++i) downloads[i] = std::move(m_downloads[i]);
    }
    for (std::thread& t : downloads)
        if (t.joinable()) t.join();
}

}  // namespace env
}  // namespace client
}  // namespace cg
