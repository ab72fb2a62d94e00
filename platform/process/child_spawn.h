#pragma once

// Starting a child process that holds the standard streams and the
// descriptors handed to it, and nothing else of its parent's.
//
// The parent's descriptor table is not ours to keep tidy: the browser
// engine, the toolkit and other libraries open sockets, pipes, shared
// memory and files without close-on-exec. So a child never simply inherits;
// it gets:
//   0, 1, 2  as the parent has them;
//   handed[i] as descriptor kFirstHandedDescriptor + i (3, 4, ...), whether
//            or not the parent's copy is close-on-exec (it should be, so
//            that no other child started meanwhile inherits it);
//   nothing above those.
// The numbers a child finds are therefore fixed by the order of `handed`
// (childDescriptor), which is what a caller writes on the child's command
// line.
//
// All of it is done by posix_spawn's file actions: the standard streams'
// opens and dup2s first, then dup2 of each handed descriptor to its number
// (through a free number above them first when it sits on another's
// number), then closefrom past the last. They run in the child between its
// clone and its exec, so no code of ours runs in a forked copy of a
// threaded process.
//
// Building a ChildDescriptors allocates (the file actions list); do it where
// that is allowed. spawnChild only reads it and is async-signal-safe (glibc's
// posix_spawn clones onto a stack of its own, no heap, no locks), so a crash
// handler may spawn with a ChildDescriptors built beforehand; its handed
// descriptors are then placeholders that the handler points at the real
// files with dup3 (platform/crash/tool_launch.h).
//
// Threads: a built ChildDescriptors is read-only; any thread may spawn with
// it, several at once.

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace morva::platform {

constexpr int kFirstHandedDescriptor = 3;
// A child is handed a few descriptors, never a table of them.
constexpr size_t kMaxHandedDescriptors = 16;

// What a child finds as its standard input, output and error: the parent's
// own stream of that number (kParentStream), /dev/null opened for it
// (kNullStream: for reading as 0, for writing as 1 and 2), or a descriptor
// of the parent's numbered kFirstHandedDescriptor or above (a pipe's end),
// whether close-on-exec or not. One of the parent's standard streams in
// another's place (0, 1 or 2, or any other negative value) makes error()
// EINVAL: nobody needs it, and the order of the moves would decide what the
// child got. A handed descriptor 0, 1 or 2 is the child's stream of that
// number, as these made it.
constexpr int kParentStream = -1;
constexpr int kNullStream = -2;
struct StandardStreams {
    int in = kParentStream;
    int out = kParentStream;
    int err = kParentStream;
};

class ChildDescriptors {
public:
    // A child with the standard streams only.
    ChildDescriptors();
    // A child that also gets handed[i] as childDescriptor(i), and its
    // standard streams as `streams` says. A negative descriptor or more than
    // kMaxHandedDescriptors make error() EINVAL, and so does a stream
    // StandardStreams refuses.
    explicit ChildDescriptors(const std::vector<int>& handed, const StandardStreams& streams = {});
    ~ChildDescriptors();
    ChildDescriptors(const ChildDescriptors&) = delete;
    ChildDescriptors& operator=(const ChildDescriptors&) = delete;

    // 0 when the file actions are built, else the errno value that stopped
    // them (spawnChild then refuses with it).
    int error() const { return m_error; }
    const posix_spawn_file_actions_t* actions() const { return &m_actions; }

    // The number under which the child finds handed[index].
    static constexpr int childDescriptor(size_t index) {
        return kFirstHandedDescriptor + static_cast<int>(index);
    }

private:
    void build(const std::vector<int>& handed, const StandardStreams& streams);

    posix_spawn_file_actions_t m_actions;
    bool m_initialised = false;
    int m_error = 0;
};

enum class ProgramLookup {
    kExactPath,   // `path` is the program (posix_spawn)
    kSearchPath,  // a name without a slash is looked up in PATH (posix_spawnp)
};

// Starts `path` with `argv` (argv[0] included, null-terminated) and `envp`,
// the descriptors as `descriptors` says and the parent's folder, signal mask
// and signal dispositions as posix_spawn leaves them. 0 with the child's id
// in `pid`, or the errno value of the failure (descriptors.error() first);
// nothing runs then. Async-signal-safe.
int spawnChild(pid_t* pid, const char* path, char* const argv[], char* const envp[],
               const ChildDescriptors& descriptors, ProgramLookup lookup = ProgramLookup::kExactPath);

}  // namespace morva::platform
