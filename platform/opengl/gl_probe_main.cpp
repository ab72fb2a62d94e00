// morva_gl_probe: prints the OpenGL text of a context made for the purpose
// ("OpenGL 4.5"; an empty line when none can be made) and ends with code 0.
// The client core runs it as a child (gl_probe_child.h), so that the
// system's driver loads here and not in the client's process.

#include "platform/opengl/gl_probe.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>

int main() {
    // Nobody is left to answer once the thread that started us has gone (it
    // waits for us, so it goes only with its process): we go too, even when
    // the driver hangs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string text = morva::platform::probeOpenGl();
    std::printf("%s\n", text.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
