#pragma once

// What the tool asks the system about the descriptors and the process on
// its command line. LinuxProcessProbe is the real one; tests and the fuzz
// target give their own.

#include "crashpost/info/remote_memory.h"

#include <cstdint>
#include <memory>

namespace crashpost {

class IProcessProbe {
public:
    virtual ~IProcessProbe() = default;
    // True when `fd` is an open eventfd.
    virtual bool isEventDescriptor(int fd) = 0;
    // The process `fd` (a pidfd) stands for; -1 when it is no pidfd or its
    // process has ended.
    virtual long processDescriptorPid(int fd) = 0;
    // A new pidfd of `pid`, or -1.
    virtual int openProcessDescriptor(uint32_t pid) = 0;
    // True when `tid` is a thread of `pid`.
    virtual bool threadExists(uint32_t pid, uint32_t tid) = 0;
    // The reader of `pid`'s memory.
    virtual std::unique_ptr<IRemoteMemory> memory(uint32_t pid) = 0;
    // Sets the hand-off event (adds 1 to the eventfd's counter).
    virtual bool setEvent(int fd) = 0;
    virtual void closeDescriptor(int fd) = 0;
    // Waits at most `limitMs` until the process of pidfd `fd` has ended;
    // true once it has, or when `fd` names no process to wait for. Probes
    // without a real process do not wait.
    virtual bool waitForProcessEnd(int fd, int limitMs) { return true; }
};

class LinuxProcessProbe final : public IProcessProbe {
public:
    bool isEventDescriptor(int fd) override;
    long processDescriptorPid(int fd) override;
    int openProcessDescriptor(uint32_t pid) override;
    bool threadExists(uint32_t pid, uint32_t tid) override;
    std::unique_ptr<IRemoteMemory> memory(uint32_t pid) override;
    bool setEvent(int fd) override;
    void closeDescriptor(int fd) override;
    bool waitForProcessEnd(int fd, int limitMs) override;
};

}  // namespace crashpost
