#pragma once

// The protocol-stream debugger: raw bytes of the game-server protocol
// stream (the session hands over, once per session, the receive buffer in
// which a frame failed its magic-number check), into "proto_stream.morvadmp".

#include <cstdint>

#include "gamelink/debug/debugger.h"
#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

// Record type of raw protocol bytes (sub-type 0).
constexpr uint8_t kProtoStreamRecordType = 171;

class GAMELINK_API IDebuggerProtoStream : public IDebugger {
public:
    // The bytes themselves as one record; rejected as write rejects.
    virtual bool writeStream(const void* data, int32_t len) = 0;
};

class GAMELINK_API DebuggerProtoStreamFactory {
public:
    static IDebuggerProtoStream* create();
    static void release(IDebuggerProtoStream* debugger);
};

}  // namespace cg::client::debug
