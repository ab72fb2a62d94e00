#include "platform/process/child_spawn.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace morva::platform {

ChildDescriptors::ChildDescriptors() : ChildDescriptors(std::vector<int>{}) {}

ChildDescriptors::ChildDescriptors(const std::vector<int>& handed, const StandardStreams& streams) {
    m_error = posix_spawn_file_actions_init(&m_actions);
    if (m_error != 0) return;
    m_initialised = true;
    build(handed, streams);
}

ChildDescriptors::~ChildDescriptors() {
    if (m_initialised) posix_spawn_file_actions_destroy(&m_actions);
}

void ChildDescriptors::build(const std::vector<int>& handed, const StandardStreams& streams) {
    const int wanted[3] = {streams.in, streams.out, streams.err};
    for (int fd : wanted) {
        if (fd != kParentStream && fd != kNullStream && fd < kFirstHandedDescriptor) {
            m_error = EINVAL;
            return;
        }
    }
    // The streams come first: their sources are the parent's numbers, which
    // the handed descriptors' moves below may cover in the child.
    for (int number = 0; number < 3 && m_error == 0; ++number) {
        if (wanted[number] == kNullStream)
            m_error = posix_spawn_file_actions_addopen(&m_actions, number, "/dev/null",
                                                       number == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (wanted[number] != kParentStream)
            m_error = posix_spawn_file_actions_adddup2(&m_actions, wanted[number], number);
    }
    if (m_error != 0) return;
    if (handed.size() > kMaxHandedDescriptors) {
        m_error = EINVAL;
        return;
    }
    for (int fd : handed) {
        if (fd < 0) {
            m_error = EINVAL;
            return;
        }
    }
    // Numbers from `end` on are closed in the child.
    const int end = childDescriptor(handed.size());
    std::vector<int> from = handed;
    // A handed descriptor that sits on another one's child number would be
    // overwritten by that one's dup2 before its own: it moves first to a
    // free number at or above `end` (closed with the rest afterwards). One
    // on its own number stays (dup2 onto itself only clears close-on-exec).
    int spare = end;
    for (size_t i = 0; i < from.size() && m_error == 0; ++i) {
        if (from[i] < kFirstHandedDescriptor || from[i] >= end || from[i] == childDescriptor(i)) continue;
        while (std::find(handed.begin(), handed.end(), spare) != handed.end()) ++spare;
        m_error = posix_spawn_file_actions_adddup2(&m_actions, from[i], spare);
        from[i] = spare++;
    }
    for (size_t i = 0; i < from.size() && m_error == 0; ++i)
        m_error = posix_spawn_file_actions_adddup2(&m_actions, from[i], childDescriptor(i));
    if (m_error == 0) m_error = posix_spawn_file_actions_addclosefrom_np(&m_actions, end);
}

int spawnChild(pid_t* pid, const char* path, char* const argv[], char* const envp[],
               const ChildDescriptors& descriptors, ProgramLookup lookup) {
    if (descriptors.error() != 0) return descriptors.error();
    if (lookup == ProgramLookup::kSearchPath)
        return posix_spawnp(pid, path, descriptors.actions(), nullptr, argv, envp);
    return posix_spawn(pid, path, descriptors.actions(), nullptr, argv, envp);
}

}  // namespace morva::platform
