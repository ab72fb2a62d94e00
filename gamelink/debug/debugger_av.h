#pragma once

// The audio-video debugger: the encoded video frames of a session, each with
// its timing, into "av.morvadmp". Video is never cached: while disabled a
// frame is dropped, and once enabled the debugger starts at the first IDR
// frame (slice 1) and keeps writing from then on, also across later disables
// and enables.

#include <cstdint>

#include "gamelink/debug/debugger.h"
#include "gamelink/debug/frame_info.h"
#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

class GAMELINK_API IDebuggerAV : public IDebugger {
public:
    // False, writing nothing, for a null record or data or len below 1.
    // True, writing nothing, while disabled or before the first IDR frame.
    // Otherwise a frame timing record (type 4, sub-type 0) and then the
    // frame's bytes (type 3, sub-type 2), written together.
    virtual bool writeVideo(const frame_info_t* info, const void* data, int32_t len) = 0;
};

class GAMELINK_API DebuggerAVFactory {
public:
    // A new disabled debugger, owned by the caller until release.
    static IDebuggerAV* create();
    static void release(IDebuggerAV* debugger);
};

}  // namespace cg::client::debug
