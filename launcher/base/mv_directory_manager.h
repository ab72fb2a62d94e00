#pragma once

// The launcher's folders and files. Every result is a process-wide path,
// empty until the first call fills it and never changed after that.
//
//   appExecutablePath      the running program (not created)
//   resouceFolderPath      <program folder>/resources
//   appDataFolderPath      <config home>/Norvane/MORVA, where <config home>
//                          is $XDG_CONFIG_HOME when it is an absolute path,
//                          else <home>/.config
//   appLogsFolderPath      <data folder>/logs
//   appCacheFolderPath     <data folder>/cache (the browser cache)
//   appDumpFolderPath      <data folder>/crash
//   userConfigFilePath     <data folder>/data.db (the per-user data)
//   cfvaultConfigFilePath  <data folder>/cfvault.config (service settings)
//   userKeyFilePath        <data folder>/data.key (the key of the protected
//                          values of data.db)
//
// A folder is created with its missing parents on its first call. A folder
// that cannot be created shows a message box (the path as text, "Failed to
// create directory" as caption, an OK button, no owner) and then ends the
// process at once with exit code -1: the launcher has no fallback folder.
// Without a Qt application the box cannot be shown; the failure is then
// logged and written to the standard error before the process ends.
// The file getters create their folder but never the file.
//
// Threads: meant for the main thread; the launcher makes its first calls
// during start-up, the logs folder before logging begins. Filling an empty
// path is not locked.

#include <filesystem>

#include "launcher/base/mvbase_export.h"

namespace MORVA {
namespace Base {

class MVBASE_API MVDirectoryManager {
public:
    MVDirectoryManager() = delete;

    static const std::filesystem::path& appExecutablePath();
    static const std::filesystem::path& resouceFolderPath();
    static const std::filesystem::path& appDataFolderPath();
    static const std::filesystem::path& appLogsFolderPath();
    static const std::filesystem::path& appCacheFolderPath();
    static const std::filesystem::path& appDumpFolderPath();
    static const std::filesystem::path& userConfigFilePath();
    static const std::filesystem::path& cfvaultConfigFilePath();
    static const std::filesystem::path& userKeyFilePath();
};

}  // namespace Base
}  // namespace MORVA
