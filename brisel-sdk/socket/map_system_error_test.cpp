/*
 * Checks both error mappings against tables of sample numbers. Each test walks its own array of
 * cases, calls one mapping function per case and compares the result with the expected transport
 * code. The samples cover success, numbers listed in the mapping table and numbers that fall
 * through to kSocketErrFailed.
 */
#include "brisel-sdk/socket/map_system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "brisel-sdk/common/brisel_errors.h"

namespace brisel {
namespace {

struct ErrorCase {
    // Printed with a failed expectation, because all cases of a test share one EXPECT_EQ.
    const char* name;
    int system;
    int expected;
};

TEST(MapSystemErrorTest, MapsErrnoValuesOfSocketCalls) {
    // EAGAIN and EWOULDBLOCK are the same number on Linux, but POSIX lets them differ, so both are
    // cases.
    const ErrorCase cases[] = {
        {"success", 0, 0},
        {"would block", EAGAIN, kSocketErrIoPending},
        {"would block (alias)", EWOULDBLOCK, kSocketErrIoPending},
        {"connect in progress", EINPROGRESS, kSocketErrIoPending},
        {"reset", ECONNRESET, kSocketErrConnectionReset},
        {"broken pipe", EPIPE, kSocketErrConnectionReset},
        {"refused", ECONNREFUSED, kSocketErrConnectionRefused},
        {"timed out", ETIMEDOUT, kSocketErrTimedOut},
        {"aborted", ECONNABORTED, kSocketErrConnectionAborted},
        {"host unreachable", EHOSTUNREACH, kSocketErrAddressUnreachable},
        {"not connected", ENOTCONN, kSocketErrNotConnected},
        {"message too big", EMSGSIZE, kSocketErrMessageTooBig},
        {"too many files", EMFILE, kSocketErrTooManyHandles},
        {"bad descriptor", EBADF, kSocketErrInvalidHandle},
        {"invalid argument", EINVAL, kSocketErrInvalidArgument},
        {"other: no buffer space", ENOBUFS, kSocketErrFailed},
        {"other: not a socket", ENOTSOCK, kSocketErrFailed},
        {"other: unknown number", 12345, kSocketErrFailed},
    };
    for (const ErrorCase& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong case.
        EXPECT_EQ(MapSystemError(c.system), c.expected) << c.name;
    }
}

TEST(MapSystemErrorTest, MapsWindowsNumbersAsTheWindowsBuildDoes) {
    // 10035 and 10054 are not the first numbers of their rows, so they also check that the scan
    // goes past the first entry.
    const ErrorCase cases[] = {
        {"success", 0, 0},
        {"WSAEWOULDBLOCK", 10035, kSocketErrIoPending},
        {"ERROR_IO_PENDING", 997, kSocketErrIoPending},
        {"WSAECONNRESET", 10054, kSocketErrConnectionReset},
        {"ERROR_BROKEN_PIPE", 109, kSocketErrConnectionReset},
        {"WSAECONNREFUSED", 10061, kSocketErrConnectionRefused},
        {"ERROR_SHARING_VIOLATION", 32, kSocketErrAccessDenied},
        {"WSAEDISCON", 10101, kSocketErrDisconnected},
        {"ERROR_VIRUS_INFECTED", 225, kSocketErrBlockedBySystem},
        {"unknown", 12345, kSocketErrFailed},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(MapWindowsSystemError(c.system), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace brisel
