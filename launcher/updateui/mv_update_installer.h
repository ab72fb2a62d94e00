#pragma once

// Starting the installer bootstrapper that ships beside the launcher.
//
// The installer gets an argument vector, never a command text to split:
//     [installer, package, "/specialvers=<tags>"]
// the last only for a known edition ("gvhold", "tessa", "tessa2"); other
// tags are logged and left out. launchInstaller starts it with posix_spawn,
// the standard streams its only descriptors (platform/process/child_spawn.h),
// and does not wait for it (a background thread collects it when it ends).
//
// Threads: any; the update window calls it on the main thread.

#include <string>
#include <vector>

namespace MORVA {
namespace UI {

constexpr int kInstallStarted = 0;
constexpr int kInstallRefused = -1;   // package checks or the installer copy failed
constexpr int kInstallerMissing = 4;  // no installer file, or it is the launcher itself
constexpr int kInstallerNotStarted = 5;

// The file name of the bootstrapper in the launcher's folder.
constexpr const char* kInstallerFileName = "AutoInstaller";

std::vector<std::string> installerArguments(const std::string& installer, const std::string& package,
                                            const std::string& specialTags);

// 0 started, 4 missing (or the running program's own file), 5 refused.
int launchInstaller(const std::vector<std::string>& arguments);

}  // namespace UI
}  // namespace MORVA
