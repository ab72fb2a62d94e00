#pragma once

// The one reading of the switch "debug:enable". The session's debug
// captures, the debug port's helper and the in-game frame's timing row all
// ask here, so with the key absent (or unreadable) they agree: captures that
// run are also shown, and none is made that the frame says is off.

#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

namespace cg {
namespace sys {
namespace config {

// `storage` may be null (no storage: the default).
inline bool debugEnabled(IStorage* storage) {
    bool enabled = keys::kDebugEnableDefault;
    if (storage != nullptr) storage->getBool(keys::kDebugEnable, &enabled);
    return enabled;
}

}  // namespace config
}  // namespace sys
}  // namespace cg
