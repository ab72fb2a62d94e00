#pragma once

// Overwriting loaded code the way a hook does, for the tests of the module
// hook check: the page is made writable for the write, then put back to
// read and execute. The test module (CRASH_HOOK_TARGET in the tests that
// load it) exports crash_hook_target_entry for them to patch.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace morva::platform::crash::testing {

constexpr char kHookTargetEntry[] = "crash_hook_target_entry";

inline unsigned char codeByte(uint64_t address) {
    return *reinterpret_cast<const volatile unsigned char*>(static_cast<uintptr_t>(address));
}

// False when the page's protection could not be changed (the byte is then
// left as it was, or the page left writable).
inline bool patchCode(uint64_t address, unsigned char value) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(static_cast<uintptr_t>(address & ~(page - 1)));
    if (mprotect(start, page, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
    *reinterpret_cast<volatile unsigned char*>(static_cast<uintptr_t>(address)) = value;
    return mprotect(start, page, PROT_READ | PROT_EXEC) == 0;
}

}  // namespace morva::platform::crash::testing
