// The machine facts as the programs get them, through libgamelink.so: the
// first InfoFactory::instance() has logged the environment block when it
// returns, gives no OpenGL text and starts no other process.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gamelink/env/info.h"
#include "platform/testing/temp_tree.h"
#include "tests/support/log_capture.h"

namespace cg::client::env {
namespace {

// The processes that threads of this process have started and not reaped.
int childrenHere() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int children = 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream file(std::string("/proc/self/task/") + task->d_name + "/children");
        std::string child;
        while (file >> child) ++children;
    }
    closedir(tasks);
    return children;
}

TEST(MachineFactsThroughTheLibrary, TheFirstInstanceHasLoggedItsBlockAndStartedNothing) {
    const morva::platform::testing::TempTree config;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.root().c_str(), 1), 0);
    test_support::LogCapture log;
    IInfo* info = InfoFactory::instance();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "********* environment begin *********"), 1u);
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "opengl          : "), 1u);
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "*********  environment end  *********"), 1u);
    EXPECT_STREQ(info->getOpenGL(), "");
    EXPECT_EQ(childrenHere(), 0);
}

}  // namespace
}  // namespace cg::client::env
