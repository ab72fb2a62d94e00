#pragma once

// The hand-off layouts live with the crash platform layer, where every crash
// client (the player's here, the launcher's) and the tool reach them.
#include "platform/crash/crash_post_info.h"
