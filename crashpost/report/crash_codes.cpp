/*
 * Maps a signal record to the report's crash code, and a code to its exception name. crashCodeOf
 * picks by signal number, then by signal code where one signal covers several faults.
 * crashCodeName is a separate lookup that knows fewer codes than crashCodeOf can return, so its
 * callers must handle null.
 */
#include "crashpost/report/crash_codes.h"

#include <csignal>

namespace crashpost {

// `faultNearStack` counts for SIGSEGV alone. The caller works it out from the memory map, which
// this function does not see.
uint32_t crashCodeOf(const CrashPostSignalRecord& signal, bool faultNearStack) {
    const int code = signal.signalCode;
    switch (signal.signalNumber) {
        case 0:
            return 0;
        case SIGSEGV:
            return faultNearStack ? kCodeStackOverflow : kCodeAccessViolation;
        case SIGBUS:
            return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        case SIGILL:
            return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV:
                    return 0xC0000094;
                case FPE_INTOVF:
                    return 0xC0000095;
                case FPE_FLTDIV:
                    return 0xC000008E;
                case FPE_FLTOVF:
                    return 0xC0000091;
                case FPE_FLTUND:
                    return 0xC0000093;
                case FPE_FLTRES:
                    return 0xC000008F;
                case FPE_FLTSUB:
                    return 0xC000008C;
                // Takes FPE_FLTINV as well as signal codes not listed above, such as that of a
                // SIGFPE sent with kill().
                default:
                    return 0xC0000090;
            }
        case SIGTRAP:
            return code == TRAP_TRACE ? 0x80000004 : 0x80000003;
        case SIGABRT:
            // Both ends belong to the range: 0xE0000001 is returned as it is, 0xF0000000 becomes
            // kCodeAbort.
            if (signal.value >= 0xE0000000 && signal.value <= 0xEFFFFFFF)
                return static_cast<uint32_t>(signal.value);
            return kCodeAbort;
        default:
            // The mask keeps the number out of the upper half, where the base has its bit:
            // SIGTERM, 15, gives 0x4000000F.
            return kCodeOtherSignalBase + static_cast<uint32_t>(signal.signalNumber & 0xFFFF);
    }
}

// Null for 0, kCodeAbort, raised codes and the 0x40000000 range, none of which the table holds. A
// name found is a string literal: it stays valid and must not be freed.
const char* crashCodeName(uint32_t code) {
    static const struct {
        uint32_t code;
        const char* name;
    } kNames[] = {
        {0x80000001, "EXCEPTION_GUARD_PAGE"},
        {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003, "EXCEPTION_BREAKPOINT"},
        {0x80000004, "EXCEPTION_SINGLE_STEP"},
        {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006, "EXCEPTION_IN_PAGE_ERRO"},
        {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
        {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
    };
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    return nullptr;
}

}  // namespace crashpost
