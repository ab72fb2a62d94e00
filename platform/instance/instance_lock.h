#pragma once

// The lock files behind the single-instance guards (single_instance.h for
// the player, the launcher's MVAppSingleton): an exclusive flock on
// "<folder>/<name>.lock".
//
// The folder is $XDG_RUNTIME_DIR when it is an absolute path to a folder of
// ours, else "<tmp>/morva-<uid>" (<tmp> from $TMPDIR, default "/tmp"), made
// with mode 0700 and used only while it is a real folder owned by us that no
// one else may write. <name> is the guard name without a "Global\" or
// "Local\" prefix, every character other than letters, digits, ".", "-", "_",
// "{" and "}" replaced by "_", so a name never reaches another folder.
//
// flock locks belong to an open file description: a second tryInstanceLock
// of the same path, in this process or another, finds the lock held until
// the holder closes its descriptor or ends in any way.
//
// Threads: any thread; no shared state.

#include <string>

namespace morva::platform {

// The lock file of the guard `name` (8-bit text), or "" when there is no
// safe folder.
std::string instanceLockPath(const std::string& name);

constexpr int kInstanceLockHeld = -1;    // another holder has it
constexpr int kInstanceLockFailed = -2;  // the file could not be opened or locked

// Opens (creating, mode 0600) and locks `path` in one step: the held
// descriptor (close-on-exec, so children do not keep the guard), or one of
// the two codes above.
int tryInstanceLock(const std::string& path);

}  // namespace morva::platform
