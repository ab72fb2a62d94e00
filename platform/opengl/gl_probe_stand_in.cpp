// A helper for the tests of the child probe: does what MORVA_GL_PROBE_STAND_IN
// names, as the OpenGL helper might when things go wrong.
//   answer    prints "OpenGL 9.9" and its newline, ends with 0
//   fails     prints the same, ends with 3
//   long      one line of 300 'x', ends with 0
//   binary    "OpenGL\x01 9.9" and a newline, ends with 0
//   endless   prints lines until it is stopped
//   silent    prints nothing and never ends
//   closed    closes its output and never ends
// Anything else: ends with 2.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void waitForever() {
    for (;;) ::pause();
}

int put(const std::string& text, int code) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? code : 2;
}

}  // namespace

int main() {
    const char* mode = std::getenv("MORVA_GL_PROBE_STAND_IN");
    const std::string m = mode != nullptr ? mode : "";
    if (m == "answer") return put("OpenGL 9.9\n", 0);
    if (m == "fails") return put("OpenGL 9.9\n", 3);
    if (m == "long") return put(std::string(300, 'x') + "\n", 0);
    if (m == "binary") return put("OpenGL\x01 9.9\n", 0);
    if (m == "endless") {
        for (;;)
            if (std::fputs("OpenGL 9.9\n", stdout) < 0) return 2;
    }
    if (m == "silent") waitForever();
    if (m == "closed") {
        ::close(STDOUT_FILENO);
        waitForever();
    }
    return 2;
}
