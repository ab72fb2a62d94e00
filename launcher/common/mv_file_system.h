#pragma once

// The well-known folders of the running program and the user.
//
//   GetAppFullPath               the running executable (/proc/self/exe)
//   GetAppDir                    its folder
//   GetProgramFilesDir           /opt, the folder of add-on programs
//   GetTempDir                   $TMPDIR, else /tmp, always ending in "/"
//   GetAppDataRoamingDir         $XDG_DATA_HOME, else ~/.local/share
//   GetAppDataLocalDir           $XDG_STATE_HOME, else ~/.local/state
//   GetCommonAppDataDir          /var/lib, the data of all users
//   GetStartupDir                $XDG_CONFIG_HOME/autostart, else ~/.config/autostart
//   GetCurrentUserProfileFolder  $HOME, else the home folder of the user's account
//
// An XDG variable that is unset, empty or not absolute counts as unset (as
// the base-directory rules say). Nothing is created. Each path is computed on
// the first call that finds it empty and then kept for the process (a later
// change of the environment is not seen); a path that came out empty is
// computed again on the next call. The functions never throw and never log.
//
// Threads: the storage is built once in a thread-safe way, but filling an
// empty path is not guarded; the launcher asks on its main thread during
// start-up.

#include <filesystem>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {
namespace MVFileSystem {

MVCOMMON_API const std::filesystem::path& GetAppFullPath();
MVCOMMON_API const std::filesystem::path& GetAppDir();
MVCOMMON_API const std::filesystem::path& GetProgramFilesDir();
MVCOMMON_API const std::filesystem::path& GetTempDir();
MVCOMMON_API const std::filesystem::path& GetAppDataRoamingDir();
MVCOMMON_API const std::filesystem::path& GetAppDataLocalDir();
MVCOMMON_API const std::filesystem::path& GetCommonAppDataDir();
MVCOMMON_API const std::filesystem::path& GetStartupDir();
MVCOMMON_API const std::filesystem::path& GetCurrentUserProfileFolder();

}  // namespace MVFileSystem
}  // namespace Common
}  // namespace MORVA
