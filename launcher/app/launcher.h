#pragma once

// The launcher program's start-up and shutdown, in this order:
//
//   launcherMain  1. the special-edition tags from "/specialvers=" (always,
//                    also when empty)
//                 2. the single-instance guard, held until the return
//                 3. guard taken elsewhere: activateRunningInstance, exit 0
//                 4. high-DPI scaling on, rounding PassThrough
//                 5. MVApplication; 6. runLauncher; 7. the guard goes
//   runLauncher   1. initCrashReport  2. the logger in the logs folder,
//                 which handLogFolderToCrashReport hands to the crash client
//                 3. MVSdkManager::init  4. bootPlatform posted to the main
//                 thread  5. the event loop  6. stop and unInitialize of the
//                 platform  7. MVSdkManager::uninit  8. the loop's exit code
//   bootPlatform  initialize, then start of the platform core; a failure
//                 logs at FATAL and ends the event loop with kBootFailedExit
//                 (start is not called after a failed initialize).
//
// Threads: the main thread; onApplicationCrashed on the crashing thread.

#include <functional>
#include <memory>
#include <string>

#include <QApplication>

#include "launcher/app/crash_post.h"
#include "outside/mvcore/mv_platform.h"

namespace MORVA {

constexpr const char* kSpecialVersOption = "/specialvers=";
constexpr const char* kMainWindowTitle = "MORVA云游戏";
constexpr uint32_t kActivateCopyDataId = 10000;
// The event loop's exit code when the platform core did not come up.
constexpr int kBootFailedExit = 1;

class MVApplication : public QApplication {
    Q_OBJECT

public:
    // Also makes the program's folder the current folder and sets the
    // application font.
    MVApplication(int& argc, char** argv);
};

// The platform core the launcher boots; MVPlatform::getInstance in the
// program, a fake in tests.
using PlatformProvider = std::function<std::shared_ptr<Core::MVPlatform>()>;

int launcherMain(int argc, char** argv, const PlatformProvider& platform = &Core::MVPlatform::getInstance);

// The text behind the first "=" of the first argument (argv[0] included)
// that begins with `prefix`; "" when none does.
std::string specialVersArgument(int argc, char** argv, const char* prefix);

// Asks the running launcher's main window to come to the front; sends
// nothing when it has no main window yet. When the window cannot be
// reached, the reason goes to the launcher's log (the logger is set up
// for it).
void activateRunningInstance();

int runLauncher(const PlatformProvider& platform = &Core::MVPlatform::getInstance);
void bootPlatform(const PlatformProvider& platform);
void initCrashReport();
// Puts `folder` first in the folders the crash report tool lists with MD5
// sums, keeping the player's (both report as "morvagamelink").
void handLogFolderToCrashReport(const std::string& folder);
int onApplicationCrashed(CrashPostPointers* pointers);

}  // namespace MORVA
