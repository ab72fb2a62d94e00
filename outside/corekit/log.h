#pragma once

// corekit's log: one line per call, handed to the writer that the host
// program installs (the client core routes the lines into its report log
// when its library loads). Without a writer a line goes to stderr.
//
// Threads: any thread may log; the writer is called on the logging thread
// and must not log through corekit itself.

#include "outside/corekit/corekit_export.h"

namespace corekit {

// level: the host's log level (2 info); line: UTF-8, without a newline.
using LogWriter = void (*)(int level, const char* line);

// Replaces the writer; null goes back to stderr.
COREKIT_API void SetLogWriter(LogWriter writer);

// Formats a wide text (swprintf rules: %d, %ls, ...) as one info line, cut
// at kMaxLogLineUnits units.
constexpr int kLogLevelInfo = 2;
constexpr unsigned kMaxLogLineUnits = 4096;
COREKIT_API void CG_LOG_INFOW(const wchar_t* format, ...);

}  // namespace corekit
