#pragma once

// The crashed process's windows: every X11 window whose _NET_WM_PID is the
// process id (a "top-level" one: no ancestor of it carries that pid),
// each followed by all windows below it, on the display DISPLAY names.
// No display, or none that opens, gives "".
//
// Bounds: at most kMaxWindowsVisited windows are visited and the tree is
// followed kMaxWindowDepth levels down; names are cut at 99 bytes. X errors
// (a window gone while it is read) are ignored, and a lost connection
// ends the list where it was.

#include <cstdint>
#include <string>

namespace crashpost {

constexpr int kMaxWindowsVisited = 20000;
constexpr int kMaxWindowDepth = 64;

// Lines "TopLevelHwnd<id>:..." and "   ChildHwnd<id>:..." with the fields
// of the report: id, then extended style (0), map state, procedure (0),
// instance (0), parent, control id (0) and user data (0), then class and
// title.
std::string windowListText(uint32_t pid, const char* display = nullptr);

}  // namespace crashpost
