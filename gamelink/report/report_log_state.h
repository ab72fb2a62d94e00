#pragma once

// Process-wide state shared by the line builder (report_log.cpp) and the
// upload thread (report_log_upload.cpp). Built on first use and never
// destroyed, so lines logged while the process exits still find it.

#include "gamelink/report/report_log.h"
#include "gamelink/report/report_log_internal.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace gamelink {
namespace report {

struct ReportLogState {
    std::atomic<bool> initialized{false};
    std::atomic<bool> stopped{false};  // set once, never cleared

    std::mutex gameInfoMutex;  // guards the two texts below
    std::string processId;
    std::string threadId;

    std::mutex queueMutex;  // guards queue, uploadThread and the thread's launch
    std::condition_variable queueCond;
    std::deque<std::string> queue;  // finished upload lines, oldest first
    std::thread uploadThread;
    std::atomic<int> pollIntervalMs{16};
    std::atomic<unsigned long long> uploadWaits{0};

    std::atomic<bool> debugView{false};
    std::atomic<bool> debugViewRead{false};

    std::mutex fileMutex;  // serialises every write to the local file
    int fileFd = -1;
    char filePath[4096] = {0};  // stays valid for report_file_path_name callers

    std::atomic<report_log_hook> hook{nullptr};
    std::atomic<DeviceIdSource> deviceIdSource{nullptr};
    std::atomic<DebuggerLogSink> debuggerSink{nullptr};
};

ReportLogState& reportLogState();

// Body of the upload thread.
void report_log_old_upload_thread();

// Lines queued before the sender is woken at once (fewer wait for its poll).
constexpr size_t kUploadWakeLines = 10;
// Lines taken into one upload request at most.
constexpr size_t kUploadBatchLines = 99;

}  // namespace report
}  // namespace gamelink
