/*
 * Builds log lines and passes them to the upload queue, the local file, the debugger sink and the
 * hook. report_log formats the message; report_log_format_line adds stamp, level and place, queues
 * the line while the module is initialised and writes it locally while the debug view is on.
 * report_log then calls the sink and the hook itself, which is why they still get lines once the
 * log is stopped. All of it shares one ReportLogState, in which the queue, the file and the game
 * info each have their own mutex.
 */
#include "gamelink/report/report_log.h"

#include "gamelink/base/file.h"
#include "gamelink/report/report_log_state.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace gamelink {
namespace report {

namespace {

// Each tag is padded to ten characters so that the columns line up. Only exact values match: 3
// passes the mask in report_log but gets the unknown tag.
const char* levelTag(int level) {
    switch (level) {
        case REPORT_LOG_TRACE:
            return "[trace]   ";
        case REPORT_LOG_INFO:
            return "[info]    ";
        case REPORT_LOG_WARNING:
            return "[warning] ";
        case REPORT_LOG_ERROR:
            return "[error]   ";
        case REPORT_LOG_FATAL:
            return "[fatal]   ";
        default:
            return "[unknown] ";
    }
}

// Accepts both separators, so src/a\b.cpp gives b.cpp. The result points into the argument and
// lives only as long as it does.
const char* baseName(const char* file) {
    if (!file) return "";
    const char* base = file;
    for (const char* p = file; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// Local wall-clock time, read once per line.
void localNow(struct tm& parts, int& milliseconds) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    std::memset(&parts, 0, sizeof(parts));
    localtime_r(&seconds, &parts);
    // Microseconds run from 0 to 999999, so the quotient stays within the three digits of the
    // stamp.
    milliseconds = static_cast<int>(now.tv_usec / 1000);
}

// While getBool returns false nothing is stored, and each later line asks again. The value is
// stored before the flag, so a thread that sees the flag set also sees the value.
void readDebugViewOnce(ReportLogState& state) {
    if (state.debugViewRead.load()) return;
    bool on = cg::sys::config::keys::kLogDebugViewDefault;
    if (cg::sys::config::StorageFactory::instance()->getBool(cg::sys::config::keys::kLogDebugView, &on)) {
        state.debugView = on;
        state.debugViewRead = true;
    }
}

// Opens a new log file in the log folder; false (the line is dropped, the
// next one tries again) when the folder or the file cannot be made.
bool openLogFile(ReportLogState& state) {
    struct tm parts;
    int milliseconds = 0;
    localNow(parts, milliseconds);
    std::string folder = std::string(report_log_folder()) + "/";
    if (file_mkdirs(folder.c_str()) != 0) return false;
    char name[261];
    std::snprintf(name, sizeof(name), "%d-%02d-%02d-%02d-%02d-%02d.log", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string path = folder + name;
    // The path is recorded before the open, so report_file_path_name names it even when the open
    // then fails.
    std::snprintf(state.filePath, sizeof(state.filePath), "%s", path.c_str());
    // O_EXCL as a new file: a second run within the same second does not
    // append to (or clobber) the first run's file; it tries again later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    state.fileFd = fd;
    return true;
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; another error drops the rest of the data.
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Builds the line once and hands it to the upload queue and the local file.
void report_log_format_line(ReportLogState& state, int level, const char* base, const char* function,
                            int line, const char* message) {
    if (state.stopped.load()) return;

    struct tm parts;
    int milliseconds = 0;
    localNow(parts, milliseconds);
    char stamp[256];
    std::snprintf(stamp, sizeof(stamp), "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, milliseconds);

    std::string header;
    header.reserve(64 + std::strlen(base) + std::strlen(function));
    header += "[morva]";
    header += stamp;
    header += levelTag(level);
    header += "[";
    header += base;
    header += ":";
    header += std::to_string(line);
    header += "][";
    header += function;
    header += "]";

    std::string prefix;
    {
        std::lock_guard<std::mutex> lock(state.gameInfoMutex);
        // One of the two texts is enough for a prefix: p-9 without a thread id gives [p-9:]. Only
        // the upload line carries it, not the local one.
        if (!state.processId.empty() || !state.threadId.empty()) {
            prefix = "[" + state.processId + ":" + state.threadId + "]";
        }
    }

    if (state.initialized.load()) {
        std::string upload = prefix + header + "\n" + message + "\r\n";
        // The size is read under the same lock as the push. The notify comes after the unlock, so
        // the woken thread does not run straight into a held mutex.
        bool wake;
        {
            std::lock_guard<std::mutex> lock(state.queueMutex);
            state.queue.push_back(std::move(upload));
            wake = state.queue.size() >= kUploadWakeLines;
        }
        if (wake) state.queueCond.notify_one();
    }

    readDebugViewOnce(state);
    if (state.debugView.load()) report_log_write_line(header + " " + message + "\r\n");
}

}  // namespace

// The state is created on first use and never deleted, so lines logged from static constructors or
// destructors still find it.
ReportLogState& reportLogState() {
    static ReportLogState* state = new ReportLogState;
    return *state;
}

void report_log_set_initialized(bool initialized) { reportLogState().initialized = initialized; }

bool report_log_initialized() { return reportLogState().initialized.load(); }

bool report_log_stopped() { return reportLogState().stopped.load(); }

void report_log_set_game_info(const char* processId, const char* threadId) {
    ReportLogState& state = reportLogState();
    std::lock_guard<std::mutex> lock(state.gameInfoMutex);
    state.processId = processId ? processId : "";
    state.threadId = threadId ? threadId : "";
}

void report_log_write_line(const std::string& line) {
    ReportLogState& state = reportLogState();
    if (!state.debugView.load()) return;
    // The lock covers both outputs, so lines of concurrent threads stay in the same order in each,
    // and only one thread opens the file. Standard error gets the line even when the file cannot
    // be opened.
    std::lock_guard<std::mutex> lock(state.fileMutex);
    // The debugger output of this platform is standard error; it receives at
    // most the first 4095 bytes, the file all of them.
    writeAll(STDERR_FILENO, line.data(), std::min<size_t>(line.size(), 4095));
    if (state.fileFd < 0 && !openLogFile(state)) return;
    writeAll(state.fileFd, line.data(), line.size());
}

void report_log_set_device_id_source(DeviceIdSource source) { reportLogState().deviceIdSource = source; }

void report_log_set_debugger_sink(DebuggerLogSink sink) { reportLogState().debuggerSink = sink; }

// Zero and negative values fall back to 16.
void report_log_set_poll_interval_ms(int ms) { reportLogState().pollIntervalMs = ms > 0 ? ms : 16; }

unsigned long long report_log_upload_waits() { return reportLogState().uploadWaits.load(); }

}  // namespace report
}  // namespace gamelink

using gamelink::report::ReportLogState;
using gamelink::report::reportLogState;

extern "C" {

void report_log(int level, const char* file, const char* function, int line, const char* format, ...) {
    // 32 & 31 is 0, so level 32 is dropped, while 33 passes on its lowest bit.
    if ((level & 31) == 0) return;
    ReportLogState& state = reportLogState();
    const char* base = gamelink::report::baseName(file);
    if (!function) function = "";

    char message[1024];
    // The zeroed buffer makes the message empty when format is null.
    std::memset(message, 0, sizeof(message));
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof(message), format, args);
        va_end(args);
    }

    gamelink::report::report_log_format_line(state, level, base, function, line, message);

    if (state.initialized.load()) {
        // The pointer is copied once, so the one tested is also the one called, even if another
        // thread replaces it meanwhile. The hook below is handled the same way.
        gamelink::report::DebuggerLogSink sink = state.debuggerSink.load();
        if (sink) sink(level, base, line, function, message);
    }
    report_log_hook hook = state.hook.load();
    if (hook) hook(level, base, line, function, message);
}

void report_set_log_hook(report_log_hook hook) { reportLogState().hook = hook; }

const char* report_file_path_name() { return reportLogState().filePath; }

// The static string keeps the returned pointer valid after the call; openLogFile adds the closing
// slash itself.
const char* report_log_folder() {
    static const std::string folder = std::string(file_tmp_path()) + "norvane/morva/client/logs";
    return folder.c_str();
}

}  // extern "C"
