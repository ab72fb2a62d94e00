#pragma once

namespace brisel {

// Maps an errno value of a failed socket call to a transport result code
// (brisel_errors.h). This is the mapping every socket result of this system
// passes through. Values without a counterpart give -12000.
int MapSystemError(int errnoValue);

// The same mapping for Windows and Winsock error numbers, kept so that codes
// reported by peers or logs of the Windows build read the same. Not used on
// this platform's socket paths.
int MapWindowsSystemError(int windowsError);

}  // namespace brisel
