#pragma once

// What the rest of the report module (report_init, report_uninit,
// report_set_game_info) and the modules above the log use of it; not
// exported from libgamelink.so.

#include <string>

namespace gamelink {
namespace report {

// The module's initialised flag: set by report_init before anything else of
// the log runs, cleared by report_uninit. While set, lines are queued for
// upload and handed to the log debugger.
void report_log_set_initialized(bool initialized);
bool report_log_initialized();

// Launches the upload thread once (report_init). It refuses, with the local
// notice "report_log_init out failed", after report_log_stop.
void report_log_init();

// The log part of report_uninit, done once per process: sets the stop flag,
// wakes and joins the upload thread (which drains the queue, unless three
// uploads in a row failed) and closes the local log file. From then on no
// line is built, queued or written locally; the debugger and the hook still
// receive lines. Must not run on the upload thread.
void report_log_stop();
bool report_log_stopped();

// The process and thread id texts that prefix upload lines
// (report_set_game_info); null counts as "".
void report_log_set_game_info(const char* processId, const char* threadId);

// Writes text as it stands to the debugger output and the local log file,
// only while "log:debugview" is on.
void report_log_write_line(const std::string& line);

// The device id sent with each upload. The machine-facts module installs its
// getDeviceId here (it sits above the log, which it uses itself); until then
// the device id is "".
using DeviceIdSource = std::string (*)();
void report_log_set_device_id_source(DeviceIdSource source);

// The log debugger of the debug capture (IDebuggerLog::writeLog), installed
// by the debug module, which sits above the log; called for every line while
// the module is initialised.
using DebuggerLogSink = bool (*)(int level, const char* file, int line, const char* function,
                                 const char* content);
void report_log_set_debugger_sink(DebuggerLogSink sink);

// How long the idle upload thread waits for lines before it looks again
// (16 ms). Tests stretch it to show that a burst wakes the thread.
void report_log_set_poll_interval_ms(int ms);

// How often the upload thread found the queue empty and began to wait for
// lines. It starts waiting before it lets go of the queue's lock, so a line
// logged after this count rose finds the thread waiting.
unsigned long long report_log_upload_waits();

}  // namespace report
}  // namespace gamelink
