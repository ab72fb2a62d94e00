#pragma once

// The crashing thread's call stack on x86-64, read through IRemoteMemory
// without symbols or unwind tables.
//
// Each step tries the frame chain over RBP ([rbp] the caller's RBP,
// [rbp + 8] the return address) and scans the stack upwards from the
// current stack pointer for a return address, and takes:
//   - the scan's find when it lies below the chain's slot and its call
//     leads to the function of the current frame (a direct call whose
//     target lies at most kMaxFunctionBytes below the current address):
//     a function built without frame pointers sits between the two;
//   - else the chain when it holds, where the chain holds when RBP lies in
//     the stack at or above the stack pointer, the caller's RBP lies above
//     it (or is 0) and the slot beside it holds a return address;
//   - else the scan's find (it ends the walk when there is none).
// A return address is a value inside an executable mapping that follows a
// call instruction: E8 rel32, or FF /2 with its ModR/M, SIB and
// displacement forms (an optional REX prefix before the FF changes
// nothing here), RIP-relative FF 15 among them. Scanned values whose
// direct call leads elsewhere are passed over, unless no other value in
// the stack qualifies.
//
// Bounds: the stack is the mapping that holds RSP, read once from RSP for
// at most kMaxStackBytes (a short read ends it where the read stopped);
// the walk stops at the depth given or when a step does not move up the
// stack.

#include "crashpost/info/remote_memory.h"
#include "crashpost/walk/process_maps.h"

#include <cstdint>
#include <vector>

namespace crashpost {

constexpr size_t kMaxStackBytes = 8 * 1024 * 1024;
constexpr uint64_t kMaxFunctionBytes = 1024 * 1024;
constexpr int kShortWalkDepth = 50;
constexpr int kLongWalkDepth = 5000;

struct StackFrame {
    uint64_t pc = 0;       // the crashing address, then return addresses
    uint64_t sp = 0;       // the stack pointer in the frame
    bool scanned = false;  // found by the scan rather than the chain
};

// True when the bytes right before `returnAddress` decode as a call
// (`code` holds the 7 bytes before it, code[6] the last).
bool followsCall(const unsigned char code[7]);

class StackWalker {
public:
    StackWalker(IRemoteMemory& memory, const std::vector<MapEntry>& maps) : m_memory(memory), m_maps(maps) {}

    // Frames from the crashing one outwards, at most `depth`.
    std::vector<StackFrame> walk(uint64_t rip, uint64_t rsp, uint64_t rbp, int depth);

    // A value in an executable mapping that follows a call; `target` (may
    // be null) receives the call's destination for E8, else 0.
    bool isReturnAddress(uint64_t value, uint64_t* target);

private:
    enum class Fit { kCalls, kUnknown, kElsewhere };
    Fit fitOf(uint64_t target, uint64_t pc);
    // Searches the read stack from `fromSlot` (an index of 8-byte words) for
    // a return address, preferring one whose call does not lead elsewhere.
    bool scan(size_t fromSlot, uint64_t pc, size_t* slot, Fit* fit);
    bool isPltStub(uint64_t address);

    IRemoteMemory& m_memory;
    const std::vector<MapEntry>& m_maps;
    uint64_t m_stackStart = 0;
    std::vector<uint64_t> m_stack;  // words from m_stackStart
    uint64_t m_scanned = 0;
};

}  // namespace crashpost
