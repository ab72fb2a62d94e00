#pragma once

// The crash code of a signal: the number the report's type line names, the
// hash takes as "code=%x" and the service groups crashes by. The codes are
// those the crash service knows from the program's other builds, so that
// one kind of fault gets one code whatever system it happened on:
//
//   SIGSEGV, stack overflow (fault in or right below the stack)  0xC00000FD
//   SIGSEGV, other                                               0xC0000005
//   SIGBUS, BUS_ADRALN                                           0x80000002
//   SIGBUS, other                                                0xC0000006
//   SIGILL, ILL_PRVOPC / ILL_PRVREG                              0xC0000096
//   SIGILL, other                                                0xC000001D
//   SIGFPE, FPE_INTDIV / FPE_INTOVF                              0xC0000094 / 0xC0000095
//   SIGFPE, FPE_FLTDIV / FLTOVF / FLTUND / FLTRES / FLTINV / FLTSUB
//                          0xC000008E / 0xC0000091 / 0xC0000093 / 0xC000008F / 0xC0000090 / 0xC000008C
//   SIGFPE, other                                                0xC0000090
//   SIGTRAP, TRAP_TRACE / other                                  0x80000004 / 0x80000003
//   SIGABRT carrying a raised code 0xE0000000..0xEFFFFFFF        that code
//   SIGABRT, other (abort)                                       0x40000015
//   an explicit report without a signal                          0x00000000
//   any other signal n                                           0x40000000 + n

#include "platform/crash/crash_info_block.h"

#include <cstdint>
#include <string>

namespace crashpost {

constexpr uint32_t kCodeAccessViolation = 0xC0000005;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
constexpr uint32_t kCodeAbort = 0x40000015;
constexpr uint32_t kCodeOtherSignalBase = 0x40000000;
// How far below the stack's mapping a fault still counts as an overflow.
constexpr uint64_t kStackGuardReachBytes = 1024 * 1024;

// `faultNearStack`: the fault address lies in the crashing thread's stack
// mapping or at most kStackGuardReachBytes below it.
uint32_t crashCodeOf(const CrashPostSignalRecord& signal, bool faultNearStack);

// The name the table gives `code`, or null.
const char* crashCodeName(uint32_t code);

}  // namespace crashpost
