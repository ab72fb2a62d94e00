/*
 * Rebuilds a call stack from a one-time copy of stack memory, combining the saved-RBP chain with a
 * search for words that look like return addresses. walk fills m_stack and resets the scan budget,
 * then asks at each step for a chain candidate and a scan candidate and picks one. Both pass
 * through isReturnAddress, which decodes the bytes before the value, and fitOf, which judges
 * whether the call could have led to the current function. scan works on the copied words, so it
 * needs walk to have filled them.
 */
#include "crashpost/walk/stack_walker.h"

#include <algorithm>
#include <cstring>

namespace crashpost {
namespace {

// Words visited by all scans of one walk together; a hostile stack full of
// near-misses ends the walk here rather than taking minutes.
constexpr uint64_t kMaxScannedWords = 64ull * 1024 * 1024;

// Length of the FF /2 form whose ModR/M byte is `modrm`, counting FF.
int indirectCallLength(unsigned char modrm) {
    const int mod = modrm >> 6;
    const int rm = modrm & 7;
    switch (mod) {
        case 3:
            return 2;
        case 0:
            if (rm == 4) return 3;  // SIB; base 5 needs a disp32 (checked by the caller)
            if (rm == 5) return 6;  // RIP-relative disp32
            return 2;
        case 1:
            return rm == 4 ? 4 : 3;
        default:
            return rm == 4 ? 7 : 6;
    }
}

}  // namespace

// x86 instructions cannot be decoded backwards, so each possible length is tried and accepted only
// if the ModR/M byte found there implies that same length. For FF 54 24 08 the length 4 matches:
// mod 1 with a SIB gives 4.
bool followsCall(const unsigned char code[7]) {
    if (code[2] == 0xE8) return true;  // E8 rel32: five bytes
    for (int length : {2, 3, 4, 6, 7}) {
        const unsigned char* at = code + 7 - length;
        // The middle three bits of ModR/M extend the opcode; 2 is the near indirect call, whereas
        // 4 would be a jump.
        if (at[0] != 0xFF || ((at[1] >> 3) & 7) != 2) continue;
        int expected = indirectCallLength(at[1]);
        // mod 0 with a SIB whose base is 5: a disp32 follows the SIB.
        if ((at[1] >> 6) == 0 && (at[1] & 7) == 4 && length >= 3 && (at[2] & 7) == 5) expected = 7;
        if (expected == length) return true;
    }
    return false;
}

bool StackWalker::isReturnAddress(uint64_t value, uint64_t* target) {
    if (target != nullptr) *target = 0;
    // Rejects small integers cheaply and keeps value - 7 from wrapping below zero.
    if (value < 0x10000 + 7) return false;
    // Looks up the last byte of the call, since a call ending its mapping returns to an address
    // just past it.
    const MapEntry* map = findMapping(m_maps, value - 1);
    if (map == nullptr || !map->executable || !map->readable || value - 7 < map->start) return false;
    unsigned char code[7];
    if (m_memory.read(value - 7, code, sizeof(code)) != sizeof(code)) return false;
    if (!followsCall(code)) return false;
    // rel32 counts from the next instruction, which is `value`; sign extension lets it reach
    // backwards. With value 0x401005 and displacement -0x105 the target is 0x400f00.
    if (code[2] == 0xE8 && target != nullptr) {
        int32_t displacement;
        memcpy(&displacement, code + 3, sizeof(displacement));
        *target = value + static_cast<uint64_t>(static_cast<int64_t>(displacement));
    }
    return true;
}

// A stub jumps on to some other function, so a call to it tells nothing about where control ended
// up. The two optional prefixes take five bytes, leaving two of the seven for the opcode test.
bool StackWalker::isPltStub(uint64_t address) {
    unsigned char code[7] = {};
    if (m_memory.read(address, code, sizeof(code)) != sizeof(code)) return true;  // cannot tell
    const unsigned char* at = code;
    if (at[0] == 0xF3 && at[1] == 0x0F && at[2] == 0x1E && at[3] == 0xFA) at += 4;  // endbr64
    if (at[0] == 0xF2) ++at;                                                        // bnd
    return (at[0] == 0xFF && at[1] == 0x25) || at[0] == 0xE9 || at[0] == 0xEB;
}

StackWalker::Fit StackWalker::fitOf(uint64_t target, uint64_t pc) {
    if (target == 0) return Fit::kUnknown;
    if (target <= pc && pc - target < kMaxFunctionBytes) return Fit::kCalls;
    // When pc lies outside code, as after a jump through a bad pointer, no target can be ruled
    // out.
    const MapEntry* here = findMapping(m_maps, pc);
    if (here == nullptr || !here->executable) return Fit::kUnknown;
    return isPltStub(target) ? Fit::kUnknown : Fit::kElsewhere;
}

bool StackWalker::scan(size_t fromSlot, uint64_t pc, size_t* slot, Fit* fit) {
    bool haveFallback = false;
    size_t fallback = 0;
    for (size_t i = fromSlot; i < m_stack.size(); ++i) {
        // The count runs across all scans of a walk. A full copy holds 1048576 words, so the
        // budget covers 64 complete passes; once spent, later scans find nothing and only the
        // chain can continue.
        if (++m_scanned > kMaxScannedWords) break;
        uint64_t target = 0;
        if (!isReturnAddress(m_stack[i], &target)) continue;
        Fit f = fitOf(target, pc);
        if (f != Fit::kElsewhere) {
            *slot = i;
            *fit = f;
            return true;
        }
        // Keeps the first, innermost misfit in case nothing better turns up.
        if (!haveFallback) {
            haveFallback = true;
            fallback = i;
        }
    }
    if (!haveFallback) return false;
    *slot = fallback;
    *fit = Fit::kElsewhere;
    return true;
}

std::vector<StackFrame> StackWalker::walk(uint64_t rip, uint64_t rsp, uint64_t rbp, int depth) {
    std::vector<StackFrame> frames;
    m_stack.clear();
    m_scanned = 0;
    if (depth <= 0) return frames;
    frames.push_back({rip, rsp, false});

    // Rounds up to a whole word, 0x1003 to 0x1008; the comparison below catches a wrap at the top
    // of the address space.
    const uint64_t start = (rsp + 7) & ~uint64_t{7};
    const MapEntry* stack = start >= rsp ? findMapping(m_maps, start) : nullptr;
    if (stack == nullptr || !stack->readable) return frames;
    m_stackStart = start;
    const uint64_t bytes = std::min<uint64_t>(stack->end - start, kMaxStackBytes) & ~uint64_t{7};
    m_stack.resize(static_cast<size_t>(bytes / 8));
    const size_t got = m_memory.read(start, m_stack.data(), static_cast<size_t>(bytes));
    m_stack.resize(std::min(got, static_cast<size_t>(bytes)) / 8);
    const uint64_t stackEnd = m_stackStart + m_stack.size() * 8;

    uint64_t pc = rip;
    uint64_t sp = start;
    uint64_t fp = rbp;
    while (static_cast<int>(frames.size()) < depth) {
        if (sp < m_stackStart || sp >= stackEnd) break;
        const size_t spSlot = static_cast<size_t>((sp - m_stackStart) / 8);

        bool chainOk = false;
        size_t chainSlot = 0;
        uint64_t savedFp = 0;
        // Sixteen bytes must remain so that both the saved RBP and the return address beside it
        // lie in the copy.
        if (fp >= sp && fp % 8 == 0 && fp < stackEnd && stackEnd - fp >= 16) {
            const size_t fpSlot = static_cast<size_t>((fp - m_stackStart) / 8);
            savedFp = m_stack[fpSlot];
            uint64_t target = 0;
            if ((savedFp == 0 || savedFp > fp) && isReturnAddress(m_stack[fpSlot + 1], &target) &&
                fitOf(target, pc) != Fit::kElsewhere) {
                chainOk = true;
                chainSlot = fpSlot + 1;
            }
        }
        size_t scanSlot = 0;
        Fit scanFit = Fit::kElsewhere;
        const bool scanOk = scan(spSlot, pc, &scanSlot, &scanFit);

        StackFrame next;
        // If both find the same slot the chain wins, which lets fp advance. A scanned frame leaves
        // fp alone, as it still belongs to a frame further out.
        if (scanOk && scanFit == Fit::kCalls && (!chainOk || scanSlot < chainSlot)) {
            next = {m_stack[scanSlot], m_stackStart + scanSlot * 8 + 8, true};
        } else if (chainOk) {
            next = {m_stack[chainSlot], m_stackStart + chainSlot * 8 + 8, false};
            fp = savedFp;
        } else if (scanOk) {
            next = {m_stack[scanSlot], m_stackStart + scanSlot * 8 + 8, true};
        } else {
            break;
        }
        if (next.sp <= sp && frames.size() > 1) break;
        frames.push_back(next);
        pc = next.pc;
        sp = next.sp;
    }
    return frames;
}

}  // namespace crashpost
