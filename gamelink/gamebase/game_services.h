#pragma once

// The services the game session takes from the rest of the client core:
// log lines (report_log), the client clock on the server's time base
// (time_ms), error reports (report_error), the process-wide cloud
// configuration (CloudConfigManager) and the H.265 decoding probe (the video
// decoder front end). Each is a thin call into the core services seam
// (gamelink/base/core_services.h), whose production forwarding is installed
// when libgamelink.so loads; tests replace the seam's slots
// (core_services_test_support.h, game_test_support.h).
//
// Threads: every function may be called from any thread.

#include <cstdint>

#include "gamelink/base/core_services.h"

namespace cg::client::game {

// Log levels of report_log.
constexpr int kLogTrace = 1;
constexpr int kLogInfo = 2;
constexpr int kLogWarning = 4;
constexpr int kLogError = 8;
constexpr int kLogFatal = 16;

// One log line, printf-style; `function` is the qualified operation name.
void gameLog(int level, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Milliseconds of the client clock on the server's time base.
int64_t gameTimeMs();

// An error report (report_error): module, code, sub-code and a message.
void gameReportError(int module, int code, int subCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// What the session reads of the process-wide cloud configuration.
using GameCloudConfig = base::CoreCloudConfig;

// False when no global cloud configuration is loaded (out untouched).
bool gameGlobalCloudConfig(GameCloudConfig* out);

// Whether this machine decodes H.265 in real time (the video decoder front
// end's hardware query).
bool gameH265Supported();

}  // namespace cg::client::game
