#pragma once

// The OpenGL version a context made for the purpose reports: "OpenGL 4.5".
// The context is made through EGL without a window or an X server (Mesa's
// surfaceless platform, else the default display), and destroyed before the
// call returns. Empty when no context can be made.

#include <string>

namespace morva::platform {

std::string probeOpenGl();

// "4.5 (Compatibility Profile) Mesa 22.3.6" gives "OpenGL 4.5"; "OpenGL ES
// 3.2 Mesa" gives "OpenGL ES 3.2"; text without a version gives "".
std::string openGlText(const char* glVersion);

}  // namespace morva::platform
