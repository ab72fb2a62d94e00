/*
 * Disables a debugger before deleting it, and ignores null.
 */
#include "gamelink/debug/debugger_release.h"

namespace cg::client::debug {

void releaseDebugger(IDebugger* debugger) {
    if (!debugger) return;
    debugger->disable();
    delete debugger;
}

}  // namespace cg::client::debug
