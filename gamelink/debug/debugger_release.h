#pragma once

#include "gamelink/debug/debugger.h"

namespace cg::client::debug {

// The one body of every factory's release: nothing for null, otherwise
// disable (the file is complete when this returns) and delete.
void releaseDebugger(IDebugger* debugger);

}  // namespace cg::client::debug
