/*
 * Answers questions about descriptors and processes from /proc and a few system calls. A
 * descriptor's kind is read from its /proc/self/fd link, and both the pid lookup and the wait
 * check that kind before going further. Failed lookups come back as -1, false or an empty string,
 * whereas in the wait a descriptor that cannot be waited on counts as ended.
 */
#include "crashpost/info/process_probe.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace crashpost {
namespace {

std::string descriptorTarget(int fd) {
    if (fd < 0) return std::string();
    char target[64] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool LinuxProcessProbe::isEventDescriptor(int fd) { return descriptorTarget(fd) == "anon_inode:[eventfd]"; }

long LinuxProcessProbe::processDescriptorPid(int fd) {
    if (descriptorTarget(fd) != "anon_inode:[pidfd]") return -1;
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Pid:") != 0) continue;
        // "Pid:\t-1" once the process has ended.
        long pid = strtol(line.c_str() + 4, nullptr, 10);
        // strtol skips the tab, so a field of 4242 gives 4242, while 0 and -1 both become -1.
        return pid > 0 ? pid : -1;
    }
    return -1;
}

int LinuxProcessProbe::openProcessDescriptor(uint32_t pid) {
    long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
}

bool LinuxProcessProbe::threadExists(uint32_t pid, uint32_t tid) {
    if (tid == 0) return false;
    struct stat info;
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<IRemoteMemory> LinuxProcessProbe::memory(uint32_t pid) {
    return std::make_unique<ProcessMemoryReader>(static_cast<pid_t>(pid));
}

bool LinuxProcessProbe::setEvent(int fd) {
    const uint64_t one = 1;
    for (;;) {
        // An eventfd write needs a full 8-byte value. An interrupted write has added nothing, so
        // it is tried again; other errors end in false.
        ssize_t n = write(fd, &one, sizeof(one));
        if (n == static_cast<ssize_t>(sizeof(one))) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void LinuxProcessProbe::closeDescriptor(int fd) {
    if (fd >= 0) close(fd);
}

bool LinuxProcessProbe::waitForProcessEnd(int fd, int limitMs) {
    if (descriptorTarget(fd) != "anon_inode:[pidfd]") return true;
    // A pidfd turns readable once the whole process has ended, its files
    // (and the locks on them) closed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // The deadline is fixed before the loop, so repeated signals cannot stretch the wait by
    // restarting the limit.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Clamped at 0 because poll takes a negative timeout as no limit; a limit of 0 still makes
        // one check.
        const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // nothing left to wait on
    }
}

}  // namespace crashpost
