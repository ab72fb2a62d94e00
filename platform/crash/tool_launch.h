#pragma once

// Starting the crash report tool from a crashing process and waiting for it.
// Every function here is async-signal-safe: plain system calls, no heap, no
// locks (posix_spawn in glibc clones with a stack of its own and execs).
//
// The hand-off event is an eventfd that the tool inherits; the tool sets it
// by writing a count. The process handle is a pidfd of the crashed process,
// also inherited, so the tool can tell when it is gone.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace morva::platform::crash {

// An inheritable eventfd, or -1.
int createHandOffEvent();
// An inheritable pidfd of the calling process, or -1 (kernel without pidfd).
int openOwnProcessDescriptor();
void closeDescriptor(int fd);

// Lets processes started by the calling process read its memory (Yama's
// ptrace scope 1 allows only ancestors otherwise); a kernel without Yama
// needs nothing. allowDescendantsToRead(false) takes it back.
void allowDescendantsToRead(bool allow);

// True when `path` is absolute and names an executable file.
bool isExecutableFile(const char* path);

enum class ToolWaitResult {
    kNotStarted,  // posix_spawn failed
    kToolEnded,   // the tool ended without setting the event (reaped)
    kHandedOff,   // the tool set the event
    kTimedOut,    // neither within the limit (the tool is left running)
};

// A tool that neither hands off nor ends by then is given up: the signal
// must go on even when the tool hangs.
constexpr int kDefaultToolWaitLimitMs = 120000;

// Starts `argv[0]` (an absolute path) with `argv`, the caller's environment
// and every inheritable descriptor, then waits at most `limitMs` (> 0) for
// the first of: the event set, the tool ended.
ToolWaitResult runToolAndWait(char* const argv[], int handOffEvent, int limitMs = kDefaultToolWaitLimitMs);

// Writes `value` as `digits` upper-case hexadecimal digits and a NUL into
// `out` (room for digits + 1); returns the digits written.
size_t formatHex(char* out, uint64_t value, int digits);
// Writes `value` in decimal and a NUL; returns the digits written (room for 21).
size_t formatDecimal(char* out, uint64_t value);
// Copies `text` into out[0..room): at most room - 1 bytes, always NUL-ended;
// returns the bytes copied.
size_t copyText(char* out, size_t room, const char* text);

}  // namespace morva::platform::crash
