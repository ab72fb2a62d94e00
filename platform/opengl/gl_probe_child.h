#pragma once

// The OpenGL text of probeOpenGl (gl_probe.h), made by a helper program in a
// child process. EGL loads the system's driver (Mesa's, with LLVM) into the
// process that makes the context, and the driver's C++ statics register
// their destructors as it loads: after any exit handler of the caller's, so
// at exit they run first and free what a probe still running uses. In a
// child the driver never comes into the caller's process, nor do its
// threads, and a driver that hangs hangs only the child.
//
// The helper (gl_probe_main.cpp, file name kGlProbeProgram) prints the text
// and a newline on its standard output and ends with code 0. It gets
// /dev/null as its input, a pipe as its output, the caller's standard error
// (where the driver's warnings went when it ran in the caller) and no other
// descriptor of the caller's; the caller's environment, so the driver's
// settings (LIBGL_ALWAYS_SOFTWARE, MESA_*) still apply. It is killed when
// the thread that started it ends first, as at the caller's exit.

#include <cstddef>
#include <string>

namespace morva::platform {

// The helper's file name; the library that runs it keeps it beside itself.
constexpr const char* kGlProbeProgram = "morva_gl_probe";
// The longest output taken from the helper, newline included; a longer one
// is no answer.
constexpr size_t kGlProbeReplyLimitBytes = 256;

// Runs the helper at `helperPath` and returns the text it printed. "" when
// it cannot be started, prints more than kGlProbeReplyLimitBytes or anything
// but one line of printable text, ends other than with code 0, or has not
// ended `budgetMs` after its start; a helper that overruns (in time or in
// size) is killed then. The helper is reaped and the pipe closed before the
// return: no process and no descriptor is left.
//
// Blocks for at most the budget, plus the kernel's time to end a killed
// process: run it off a thread that must not wait. Any thread, several at
// once.
std::string probeOpenGlInChild(const std::string& helperPath, int budgetMs);

}  // namespace morva::platform
