#pragma once

// Which descriptors a child holds that are its parent's: a descriptor of
// the child that refers to the very open file of one of the parent's
// (kcmp KCMP_FILE), which it can only have by inheritance or by being sent
// it. The road asks it of the player its launcher started: the player may
// hold the standard streams (the launcher's output file) and the hand-off
// block, nothing else of the launcher's.
//
// Where kcmp is not allowed (a kernel without it, a seccomp filter), files
// are compared by device and inode instead, for sockets, pipes and memory
// files only (ordinary files and devices are opened by both on their own).
//
// Threads: any; it only reads /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testbed {

// Prefix of the hand-off block's target, as /proc shows its memfd.
constexpr const char* kHandOffBlockTarget = "/memfd:morva_security_data";

struct ForeignDescriptor {
    int fd = -1;         // the child's number
    std::string target;  // what /proc/<child>/fd/<fd> names
};

enum class DescriptorMatch {
    kBest,   // kcmp where allowed, else kInode
    kInode,  // device and inode of sockets, pipes and memory files
};

// The child's descriptors above 2 that it shares with `parent`, those
// whose target starts with kHandOffBlockTarget left out. False with the
// reason in `why` when either table cannot be read (a process that ended
// meanwhile among the reasons).
bool inheritedDescriptors(pid_t parent, pid_t child, std::vector<ForeignDescriptor>& found, std::string& why,
                          DescriptorMatch match = DescriptorMatch::kBest);

}  // namespace testbed
