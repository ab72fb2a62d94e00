#pragma once

// Starting the failed program again, detached from the tool: the standard
// descriptors 0 to 2 only, the tool's environment and folder.

#include <sys/types.h>

#include <string>
#include <vector>

namespace crashpost {

// True when `path` is an absolute path to a regular executable file; else
// false with the reason in `why` (may be null).
bool isStartableProgram(const std::string& path, std::string* why);

// Starts `path` with argv = {path, args...}. False, with nothing started,
// when `path` is not an absolute path to a regular executable file or the
// start failed; `why` (may be null) then says why. `started` (may be null)
// receives the new process's id.
bool startProgram(const std::string& path, const std::vector<std::string>& args, pid_t* started,
                  std::string* why);

}  // namespace crashpost
