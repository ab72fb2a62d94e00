#pragma once

// Reading the crashed process's memory. The crash information block, the
// extra block, the report text and, later, stacks and dump regions all come
// through IRemoteMemory, so the readers can be driven by a fake in tests and
// fuzzing.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace crashpost {

constexpr size_t kRemotePageBytes = 4096;

class IRemoteMemory {
public:
    virtual ~IRemoteMemory() = default;
    // Copies up to `bytes` from `address` into `out` and returns how many
    // were copied: fewer when an unreadable page comes first (0 when the
    // first one is). Never more than `bytes`.
    virtual size_t read(uint64_t address, void* out, size_t bytes) = 0;
};

// process_vm_readv on a live process; the caller must be allowed to read it
// (the crash client grants its descendants that).
class ProcessMemoryReader final : public IRemoteMemory {
public:
    explicit ProcessMemoryReader(pid_t pid) : m_pid(pid) {}
    size_t read(uint64_t address, void* out, size_t bytes) override;
    // errno of the last read that stopped short; 0 after a full one.
    int lastError() const { return m_lastError; }

private:
    pid_t m_pid;
    int m_lastError = 0;
};

// A NUL-terminated text at `address`, read from there to the end of its page
// and then page by page until a NUL byte or `maxBytes` bytes. The text ends
// where a read fails. `cut` (may be null) is set when the cap was reached
// before a NUL; `unreadable` when a read failed before one.
std::string readRemoteText(IRemoteMemory& memory, uint64_t address, size_t maxBytes, bool* cut,
                           bool* unreadable);

}  // namespace crashpost
