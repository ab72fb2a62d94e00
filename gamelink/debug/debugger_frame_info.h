#pragma once

// The frame-information debugger: the timing record of every rendered frame
// into "frame_info.morvadmp", or into a file of the caller's choosing (the
// session keeps the frames it judges unsmooth in
// "unsmooth_frame_info.morvadmp").

#include <cstdint>

#include "gamelink/debug/debugger.h"
#include "gamelink/debug/frame_info.h"
#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

// What the session hands over per frame; read only, never kept.
struct DebuggerFrameInfoArg {
    const frame_info_t* info = nullptr;
    bool hasExt = false;          // write the extension below
    int64_t lastNonLossPts0 = 0;  // pts0 of the last frame that arrived without loss
};

class GAMELINK_API IDebuggerFrameInfo : public IDebugger {
public:
    // One DebuggerFrameInfoData record (type 4) with the record's stream,
    // stage times and periods, and frameinfoext only when arg->hasExt.
    // Rejected for a null argument or record.
    virtual bool writeFrameInfo(const DebuggerFrameInfoArg* arg) = 0;
};

class GAMELINK_API DebuggerFrameInfoFactory {
public:
    static IDebuggerFrameInfo* create();
    // As create, writing the file `name` in the dump folder; null or ""
    // gives "frame_info.morvadmp".
    static IDebuggerFrameInfo* createWithFileName(const char* name);
    static void release(IDebuggerFrameInfo* debugger);
};

}  // namespace cg::client::debug
