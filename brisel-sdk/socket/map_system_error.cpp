/*
 * Turns system error numbers into the transport codes of the socket layer. One constant table
 * serves both kinds of input: each row pairs a transport code with a list of Windows numbers and a
 * list of errno values. Both public functions answer 0 first, then scan the rows from the top and
 * return the code of the first row whose list holds the number, or kSocketErrFailed when none
 * does.
 */
#include "brisel-sdk/socket/map_system_error.h"

#include <cerrno>
#include <cstddef>

#include "brisel-sdk/common/brisel_errors.h"

namespace brisel {
namespace {

// Because contains stops here before comparing, a lookup of -1 itself matches no row and ends as
// kSocketErrFailed.
constexpr int kNone = -1;  // terminates an entry's number list

// One row per transport code: the Windows numbers and the errno values that
// mean the same thing. A transport code may have no errno counterpart
// (Winsock-only conditions such as WSAEDISCON or the malware check).
struct ErrorRow {
    int result;
    // Sized for the longest list plus its kNone: the access-denied row has 8 numbers and fills all
    // 9 places.
    int windows[9];
    int posix[6];
};

// clang-format off
constexpr ErrorRow kErrorTable[] = {
    {kSocketErrIoPending,          {997, 10035, kNone},                                   {EAGAIN, EWOULDBLOCK, EINPROGRESS, kNone}},
    {kSocketErrAccessDenied,       {5, 19, 32, 33, 170, 1117, 1131, 10013, kNone},        {EACCES, EPERM, EROFS, EBUSY, EIO, kNone}},
    {kSocketErrNetworkDown,        {10050, kNone},                                        {ENETDOWN, kNone}},
    {kSocketErrTimedOut,           {10060, kNone},                                        {ETIMEDOUT, kNone}},
    {kSocketErrConnectionReset,    {109, 10052, 10054, kNone},                            {ECONNRESET, ENETRESET, EPIPE, kNone}},
    {kSocketErrConnectionAborted,  {10053, kNone},                                        {ECONNABORTED, kNone}},
    {kSocketErrConnectionRefused,  {10061, kNone},                                        {ECONNREFUSED, kNone}},
    {kSocketErrAddressUnreachable, {10047, 10051, 10065, kNone},                          {EAFNOSUPPORT, ENETUNREACH, EHOSTUNREACH, kNone}},
    {kSocketErrAddressInvalid,     {10049, kNone},                                        {EADDRNOTAVAIL, kNone}},
    {kSocketErrMessageTooBig,      {10040, kNone},                                        {EMSGSIZE, kNone}},
    {kSocketErrNotConnected,       {10057, kNone},                                        {ENOTCONN, kNone}},
    {kSocketErrAlreadyConnected,   {10056, kNone},                                        {EISCONN, kNone}},
    {kSocketErrInvalidArgument,    {87, 123, 1200, 10022, kNone},                         {EINVAL, kNone}},
    {kSocketErrAddressInUse,       {10048, kNone},                                        {EADDRINUSE, kNone}},
    {kSocketErrInvalidHandle,      {6, kNone},                                            {EBADF, kNone}},
    {kSocketErrTooManyHandles,     {4, kNone},                                            {EMFILE, ENFILE, kNone}},
    {kSocketErrNoSpace,            {39, 112, 223, kNone},                                 {ENOSPC, EFBIG, kNone}},
    {kSocketErrAlreadyExists,      {80, 183, kNone},                                      {EEXIST, kNone}},
    {kSocketErrNameTooLong,        {111, 206, kNone},                                     {ENAMETOOLONG, kNone}},
    {kSocketErrOutOfMemory,        {8, 14, kNone},                                        {ENOMEM, kNone}},
    {kSocketErrNotFound,           {2, 3, kNone},                                         {ENOENT, kNone}},
    {kSocketErrNotImplemented,     {120, kNone},                                          {ENOSYS, kNone}},
    {kSocketErrDisconnected,       {996, 10101, kNone},                                   {kNone}},
    {kSocketErrBlockedBySystem,    {225, kNone},                                          {kNone}},
};
// clang-format on

template <size_t N>
bool contains(const int (&list)[N], int value) {
    // Short lists are padded with zeros after kNone, so the scan has to stop at the marker and not
    // run on to N. For {10050, kNone} it compares one number and stops at index 1.
    for (size_t i = 0; i < N && list[i] != kNone; ++i) {
        if (list[i] == value) return true;
    }
    return false;
}

}  // namespace

int MapSystemError(int errnoValue) {
    if (errnoValue == 0) return kSocketOk;
    for (const ErrorRow& row : kErrorTable) {
        // EPIPE, for example, is passed over in the first four rows and found in the fifth, giving
        // kSocketErrConnectionReset.
        if (contains(row.posix, errnoValue)) return row.result;
    }
    return kSocketErrFailed;
}

int MapWindowsSystemError(int windowsError) {
    if (windowsError == 0) return kSocketOk;
    for (const ErrorRow& row : kErrorTable) {
        // The two lists must not be mixed up, as one number can mean different things: 32 is
        // access denied here, while on Linux errno 32 is EPIPE, a connection reset.
        if (contains(row.windows, windowsError)) return row.result;
    }
    return kSocketErrFailed;
}

}  // namespace brisel
