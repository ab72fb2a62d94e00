#pragma once

// The folder that every report file of a crash goes into: "<tmp>/Norvane/"
// under the shared temporary folder, so it must be the user's own: made
// 0700, and refused when it is a symbolic link, no folder, or another
// user's. Nobody else can then plant links inside it.

#include <cstdint>
#include <string>

namespace crashpost {

// $TMPDIR when it is an absolute path, else "/tmp".
std::string temporaryRoot();

// "<root>/Norvane/", made when missing; its mode is narrowed to 0700 when
// wider. "" when it is refused; `why` (may be null) then says why.
std::string prepareReportFolder(const std::string& root, std::string* why);

// The base of the report files: the file name of `exePath` without its
// extension (a name without one, "." or ".." gives "crash"), then `tick` in
// lower-case hexadecimal unless `withTick` is false.
std::string reportFileBase(const std::string& exePath, uint64_t tick, bool withTick);

}  // namespace crashpost
