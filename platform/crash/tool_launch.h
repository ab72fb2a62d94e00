#pragma once

// Starting the crash report tool from a crashing process and waiting for it.
// Every function here but ToolDescriptors' constructor and destructor is
// async-signal-safe: plain system calls, no heap, no locks (posix_spawn in
// glibc clones with a stack of its own and execs).
//
// The hand-off event is an eventfd handed to the tool; the tool sets it by
// writing a count. The process handle is a pidfd of the crashed process,
// also handed to it, so the tool can tell when it is gone. Both are
// close-on-exec here; the tool finds them as kToolEventDescriptor and
// kToolProcessDescriptor, with the standard streams and nothing else of the
// crashed process's (platform/process/child_spawn.h).

#include "platform/process/child_spawn.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace morva::platform::crash {

// The numbers the tool's command line names for the event and the process.
constexpr int kToolEventDescriptor = ChildDescriptors::childDescriptor(0);
constexpr int kToolProcessDescriptor = ChildDescriptors::childDescriptor(1);

// A close-on-exec eventfd, or -1.
int createHandOffEvent();
// A close-on-exec pidfd of the calling process, or -1 (kernel without pidfd).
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

class ToolDescriptors;

// A tool that neither hands off nor ends by then is given up: the signal
// must go on even when the tool hangs.
constexpr int kDefaultToolWaitLimitMs = 120000;

// Starts `argv[0]` (an absolute path) with `argv` and the caller's
// environment, handing it `handOffEvent` as kToolEventDescriptor and
// `processDescriptor` as kToolProcessDescriptor (a placeholder takes the
// place of one that is negative), then waits at most `limitMs` (> 0) for the
// first of: the event set, the tool ended. kNotStarted when `descriptors`
// is not ready.
ToolWaitResult runToolAndWait(const ToolDescriptors& descriptors, char* const argv[], int handOffEvent,
                              int processDescriptor, int limitMs = kDefaultToolWaitLimitMs);

// What the report needs to hand the tool its two descriptors without
// allocating: two descriptor numbers of this process held for them (on
// close-on-exec placeholders), and the file actions, built now, that hand
// those numbers on as kToolEventDescriptor and kToolProcessDescriptor. The
// report points the numbers at the real event and pidfd with dup3 just
// before the start, and back at placeholders right after it. Made when the
// crash hooks are set up (it allocates); a process forked later keeps both
// the numbers and the actions.
class ToolDescriptors {
public:
    ToolDescriptors();
    ~ToolDescriptors();
    ToolDescriptors(const ToolDescriptors&) = delete;
    ToolDescriptors& operator=(const ToolDescriptors&) = delete;

    // The numbers are held and the actions built.
    bool ready() const { return m_event >= 0 && m_process >= 0 && m_child.error() == 0; }

private:
    friend ToolWaitResult runToolAndWait(const ToolDescriptors&, char* const[], int, int, int);

    const int m_event;
    const int m_process;
    const ChildDescriptors m_child;
};

// Writes `value` as `digits` upper-case hexadecimal digits and a NUL into
// `out` (room for digits + 1); returns the digits written.
size_t formatHex(char* out, uint64_t value, int digits);
// Writes `value` in decimal and a NUL; returns the digits written (room for 21).
size_t formatDecimal(char* out, uint64_t value);
// Copies `text` into out[0..room): at most room - 1 bytes, always NUL-ended;
// returns the bytes copied.
size_t copyText(char* out, size_t room, const char* text);

}  // namespace morva::platform::crash
