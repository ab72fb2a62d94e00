#pragma once

// The environment debugger: one record of the session's environment into
// "env.morvadmp", written right after the debugger is made.

#include <cstdint>

#include "gamelink/debug/debugger.h"
#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

class GAMELINK_API IDebuggerEnv : public IDebugger {
public:
    // One DebuggerEnvData record (type 2). Rejected ("invalid param") when
    // any text but `option` is null or empty, `option` is null, or proxyPort
    // lies outside 1 to 65535 (a TCP port). The session text is checked but never stored;
    // the record's open_id and session stay empty.
    virtual bool writeEnv(const char* version, const char* devId, const char* userId, const char* session,
                          const char* processId, const char* threadId, const char* gameId,
                          const char* proxyIp, uint32_t proxyPort, const char* cgsIp, const char* option) = 0;
};

class GAMELINK_API DebuggerEnvFactory {
public:
    static IDebuggerEnv* create();
    static void release(IDebuggerEnv* debugger);
};

}  // namespace cg::client::debug
