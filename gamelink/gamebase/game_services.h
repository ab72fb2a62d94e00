#pragma once

// The services of the rest of the client core that the game session uses:
// log lines, the process clock, error reports, the process-wide cloud
// configuration and the H.265 decoding probe. They stand behind this one seam
// so the session builds on its own; game_services.cpp forwards each to the
// core's own function (report_log, time_ms, report_error, the cloud
// configuration manager, the video decoder probe) once those are linked into
// the same library.
//
// Threads: every function may be called from any thread.

#include <cstdint>
#include <functional>
#include <string>

namespace cg::client::game {

// Log levels of report_log.
constexpr int kLogTrace = 1;
constexpr int kLogInfo = 2;
constexpr int kLogWarning = 4;
constexpr int kLogError = 8;
constexpr int kLogFatal = 16;

// One log line, printf-style; `function` is the qualified operation name.
void gameLog(int level, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Milliseconds of the process clock on the server's time base.
int64_t gameTimeMs();

// An error report (report_error): module, code, sub-code and a message.
void gameReportError(int module, int code, int subCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// What the session reads of the process-wide cloud configuration.
struct GameCloudConfig {
    // A rate N chooses its transport with probability 1 in N; 0 never.
    unsigned udpEnableRate = 0;
    unsigned multiEnableRate = 0;
    unsigned mctpTcpEnableRate = 0;
    bool reconnectEnable = false;
};

// False when no global cloud configuration is loaded (out untouched).
bool gameGlobalCloudConfig(GameCloudConfig* out);

// Whether this machine decodes H.265 in real time. The video decoder front
// end answers it once it is linked; until then the session runs H.264.
bool gameH265Supported();

// Hooks for tests and for the lead's wiring; null (empty) removes them. Each
// is called on the thread that logs or reports.
using GameLogHook = std::function<void(int level, const char* function, const std::string& text)>;
using GameReportHook = std::function<void(int module, int code, int subCode, const std::string& text)>;
using GameCloudConfigSource = std::function<bool(GameCloudConfig* out)>;
void setGameLogHook(GameLogHook hook);
void setGameReportHook(GameReportHook hook);
void setGameCloudConfigSource(GameCloudConfigSource source);
void setGameH265Probe(std::function<bool()> probe);

}  // namespace cg::client::game
