#pragma once

// The crash report tool's own logger: every step of the tool writes one
// record (tlg_format.h) into "$XDG_CONFIG_HOME/Norvane/Logs/<program>.tlg"
// (XDG_CONFIG_HOME defaults to "~/.config"; "log.tlg" when the program has
// no base name). Records are kept in memory and written in batches of at
// most kToolLogBlockBytes.
//
// Options come from the process's arguments: "/<digit>" and
// "/loglevel:<n>" set the level (an entry of this tool, level 2, is written
// when the level is at least 2); "/logbuf:<n>" (decimal or "0x" hex) sets
// the flush threshold to n + 8 records, wrapping at 32 bits, and a threshold
// of 0 or 1 writes every record at once. The default is level 2 and a
// threshold of 1000. A host program that exports the symbol "NoVQLog"
// switches the logger off.
//
// At construction a file larger than kToolLogRotateBytes becomes
// "<file>.1" (the old ".1" becomes ".2", the old ".2" goes).
//
// Command window: the logger takes messages (platform/copydata) under the
// title "loger command window:<pid>", one per process (a second logger of
// the process gets none). Each message is the command message of the
// logger; its dwData is the command, the payload its argument:
//   kToolLogSetViewer       the viewer window's title ("" forgets it)
//   kToolLogGetViewer       the title of the window that takes the answer
//   kToolLogSetLevel        i32 little-endian
//   kToolLogGetLevel        the title of the window that takes the answer
//   kToolLogSetBuffering    u32 little-endian, not 0 for on
//   kToolLogGetBuffering    the title of the window that takes the answer
// An answer is a message with the same dwData: the viewer's title, the
// level (i32) or buffering (u32, 0 or 1). Other commands are ignored. Only
// processes of the same user reach the window.
//
// A logger's command window (this one or another process's) is never a
// viewer nor the window of an answer: it would read the message as a
// command and answer again, without end. Such a viewer or answer window is
// ignored. The window is served kToolLogCommandsPerTurn messages at a time
// between looks at the stop, so no stream of commands keeps close() waiting.
//
// With a viewer window set, every record is also sent to it, before it is
// buffered, as a message of dwData kToolLogViewerRecord holding the record's
// bytes; a viewer that is gone is forgotten, one that is busy misses the
// record.
//
// Threads: log() from any thread; the buffer and the writes are under one
// lock, the viewer under its own. The command window is served by a thread
// of the logger until close(). The process-wide logger is made by the first
// Log() call, so the first log line of the run fixes the options, and is
// flushed at exit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/copydata/copy_data.h"
#include "platform/threads/run_on.h"

namespace crashpost {

constexpr size_t kToolLogBlockBytes = 102400;
constexpr uint64_t kToolLogRotateBytes = 5242880;
// Records kept in memory past the threshold's reach are written at this
// size anyway; when the file cannot take them the oldest are dropped.
constexpr size_t kToolLogMaxBufferedBytes = 4 * 1024 * 1024;
constexpr int kToolLogEntryLevel = 2;
constexpr int kToolLogDestroyedLevel = -10000;

constexpr const char* kToolLogCommandWindowTitle = "loger command window";
constexpr uint32_t kToolLogSetViewer = 0x19820820;
constexpr uint32_t kToolLogGetViewer = 0x19820821;
constexpr uint32_t kToolLogSetLevel = 0x19820822;
constexpr uint32_t kToolLogGetLevel = 0x19820823;
constexpr uint32_t kToolLogSetBuffering = 0x19820824;
constexpr uint32_t kToolLogGetBuffering = 0x19820825;
constexpr uint32_t kToolLogViewerRecord = 1;
constexpr int kToolLogCommandsPerTurn = 32;

// "loger command window:<pid>", the command window's title for a process.
std::string toolLogCommandWindowTitle(uint32_t processId);

struct ToolLoggerOptions {
    std::vector<std::string> args;  // argv; args[0] (the program) is skipped
    std::string logPath;            // the file; its folder is made when missing
    bool disabled = false;          // "NoVQLog" exported by the host
};

class CToolLogger {
public:
    explicit CToolLogger(const ToolLoggerOptions& options);
    // Flushes; later records are dropped.
    ~CToolLogger();
    CToolLogger(const CToolLogger&) = delete;
    CToolLogger& operator=(const CToolLogger&) = delete;

    // One record with the given tag and message (blanks at both ends of
    // either are trimmed).
    void log(const std::string& tag, const std::string& message);
    // Writes the buffered records; those the file refused stay buffered.
    void flush();
    // Closes the command window, flushes and drops every later record (the
    // end of the process).
    void close();

    int level() const { return m_level.load(); }
    uint32_t flushThreshold() const { return m_threshold; }
    bool buffering() const { return m_buffering.load(); }
    // The command window's title; "" when this logger has none.
    const std::string& commandWindowTitle() const { return m_commandTitle; }
    std::string viewerWindow() const;
    bool disabled() const { return m_disabled; }
    const std::string& path() const { return m_path; }
    uint32_t runId() const { return m_runId; }

    // The process-wide logger, made on first use from /proc/self/cmdline,
    // toolLogPath() and the "NoVQLog" export.
    static CToolLogger& instance();

private:
    void flushLocked();
    bool writeAll(int fd, const std::string& bytes);
    void openCommandWindow();
    void serveCommands();
    void runCommand(const morva::platform::CopyDataMessage& message);
    void copyToViewer(const std::string& record);

    std::atomic<int> m_level{kToolLogEntryLevel};
    uint32_t m_threshold = 1000;
    std::atomic<bool> m_buffering{true};
    bool m_flushOnThreshold = true;
    bool m_disabled = false;
    uint32_t m_processId = 0;
    uint32_t m_runId = 0;
    uint32_t m_processStartTickMs = 0;
    std::string m_path;

    bool m_commandWindowWanted = true;
    std::string m_commandTitle;          // "" without a command window
    std::string m_commandWindowFailure;  // why the command window could not open; "" when it did
    morva::platform::CopyDataReceiver m_commandWindow;
    // The command thread, once it serves: the only reader of the window.
    morva::platform::ThreadChecker m_commandServer{morva::platform::ThreadChecker::kBindOnFirstUse};
    int m_stopFd = -1;  // eventfd that ends the command thread
    std::thread m_commandThread;
    std::mutex m_closeLock;  // one close at a time

    std::atomic<bool> m_hasViewer{false};
    mutable std::mutex m_viewerLock;  // guards m_viewer
    std::string m_viewer;             // the viewer window's title

    std::mutex m_lock;  // guards everything below
    std::vector<std::string> m_records;
    size_t m_bufferedBytes = 0;
};

// "$XDG_CONFIG_HOME/Norvane/Logs/" + the program's base name + ".tlg".
std::string toolLogPath();
// The folder above; "" when no home is known.
std::string toolLogFolder();

// The one entry point of the tool: a printf-style record for the process-wide logger.
void Log(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Milliseconds since boot, as the crash client stamps its tick count, cut to 32 bits.
uint32_t tickCountMs();

}  // namespace crashpost
