#pragma once

// Opens a folder for the dump files, making every missing folder along its
// path with mode 0700, without following a link that someone else could
// have planted.
//
// Each part of the path is opened relative to the folder before it. A part
// that is a symbolic link is followed only when it lies in a folder that
// nobody but root and this user can change (owner root or this user, not
// writable by group or others), such as a link under "/". In any other
// folder (a shared one like "/tmp") a link is refused, and a folder that is
// already there must belong to this user and be closed to writes by group
// and others. Folders made here start with mode 0700 (less the umask).

#include <string>

namespace cg::client::debug {

// An O_DIRECTORY descriptor of `folder` (absolute, or relative to the
// working folder), made where missing; the caller closes it. -1 with errno
// set on failure: EINVAL for an empty path, ELOOP for a refused link, EPERM
// for a folder of someone else in a shared folder, ENOTDIR for a part that
// is not a folder, or the error of the failed call.
int openPrivateFolder(const std::string& folder);

}  // namespace cg::client::debug
