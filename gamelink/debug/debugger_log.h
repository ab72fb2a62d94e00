#pragma once

// The process-wide log debugger: every line report_log writes while
// reporting is initialised, into "log.morvadmp". It lives from its first use
// to process exit and completes its file before it is destroyed.
//
// Threads: written from every thread that logs; the writes are serialised
// (recursively: a failure inside a write logs, and that line comes back
// here on the same thread).

#include <cstdint>

#include "gamelink/debug/debugger.h"
#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

class GAMELINK_API IDebuggerLog : public IDebugger {
public:
    // One DebuggerLogData record (type 1). False, logging nothing, for null
    // or empty content; a null file or function counts as "".
    virtual bool writeLog(uint8_t level, const char* file, int32_t line, const char* function,
                          const char* content) = 0;
};

class GAMELINK_API DebuggerLogFactory {
public:
    // Built on first use; never freed by callers.
    static IDebuggerLog* instance();
};

}  // namespace cg::client::debug
