#pragma once

// Copies a frame timing record's stream values, stage times and stage
// periods into a DebuggerFrameInfoData message, field by field (no
// extension).

#include "gamelink/debug/frame_info.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {

void fillFrameInfo(const frame_info_t& info, DebuggerFrameInfoData* out);

}  // namespace cg::client::debug
