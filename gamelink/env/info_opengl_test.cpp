// The machine facts' OpenGL text as the client core's library makes it:
// through the probe's helper beside the library, in a child process. Linked
// with libgamelink.so, as the programs are, so the helper is found where
// they find it.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gamelink/env/info.h"
#include "platform/opengl/gl_probe.h"
#include "platform/opengl/gl_probe_child.h"
#include "platform/testing/temp_tree.h"

namespace cg::client::env {
namespace {

using morva::platform::testing::TempTree;

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether this process holds the system's OpenGL driver (Mesa's DRI driver,
// LLVM), whose teardown at exit came before the probe's end when the probe
// ran in here.
bool driverLoadedHere() {
    const std::string maps = fileText("/proc/self/maps");
    return maps.find("_dri.so") != std::string::npos || maps.find("libLLVM") != std::string::npos;
}

// Whether a child of one of this process's threads runs the probe's helper.
bool probeHelperRunsHere() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool runs = false;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::istringstream children(fileText(std::string("/proc/self/task/") + task->d_name + "/children"));
        std::string child;
        while (!runs && children >> child)
            runs =
                fileText("/proc/" + child + "/comm") == std::string(morva::platform::kGlProbeProgram) + "\n";
    }
    closedir(tasks);
    return runs;
}

TEST(MachineFactsOpenGl, TheLibraryFindsItsHelperAndAnswersAsTheProbeInThisProcess) {
    const TempTree config;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.root().c_str(), 1), 0);
    const std::string facts = InfoFactory::instance()->getOpenGL();
    EXPECT_FALSE(driverLoadedHere());
    // Only now, and on this thread: no probe runs beside it at the exit.
    EXPECT_EQ(facts, morva::platform::probeOpenGl());
    if (facts.empty()) GTEST_SKIP() << "no EGL driver on this machine: only the empty texts compared";
}

// Asks for the facts, then exits while their OpenGL probe runs: once its
// helper has started (or, as when the probe ran in this process, once the
// driver has come in). The exit code says which came: 0 the helper, 3 the
// driver, 4 neither within the bound.
[[noreturn]] void askForTheFactsAndExitWhileTheProbeRuns() {
    InfoFactory::instance();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int code = 4;
    while (std::chrono::steady_clock::now() < bound) {
        if (driverLoadedHere()) {
            code = 3;
            break;
        }
        if (probeHelperRunsHere()) {
            code = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::exit(code);
}

// A process that ends early (the player quitting at once, a short test)
// while the probe runs exits cleanly: under the sanitizers the driver's
// teardown freed its state under the probe when the probe ran in here.
TEST(MachineFactsOpenGlDeathTest, AProcessThatExitsWhileTheProbeRunsEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempTree config;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.root().c_str(), 1), 0);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(askForTheFactsAndExitWhileTheProbeRuns(), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace cg::client::env
