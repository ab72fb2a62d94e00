// Starts the player program as a user would and checks how its start-up ends.

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using morva::platform::testing::TempTree;

const char kGuardFile[] = "morva_client_single_event{0B8EC0F8-F308-4387-B3A7-1346C642CABF}.lock";

// Runs the program to its end; its exit code, or -1000 when it did not exit.
int runPlayer() {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(MVGAME_PATH), nullptr};
    if (posix_spawn(&pid, MVGAME_PATH, nullptr, nullptr, argv, environ) != 0) return -1000;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

class PlayerStartup : public ::testing::Test {
protected:
    void SetUp() override {
        chmod(m_home.root().c_str(), 0700);
        m_home.mkdir("runtime");
        chmod(m_home.path("runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", m_home.path("runtime").c_str(), 1);
        setenv("XDG_CONFIG_HOME", m_home.path("config").c_str(), 1);
        m_home.write("configvault.ini", "[log]\ndisable_report = true\n");
        setenv("MORVA_CONFIGVAULT_FILE", m_home.path("configvault.ini").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "minimal", 1);  // no display needed
    }

    TempTree m_home;
};

TEST_F(PlayerStartup, FirstPlayerSetsUpItsSettingsAndEnds) {
    EXPECT_EQ(runPlayer(), 0);
    struct stat info;
    EXPECT_EQ(stat(m_home.path("config/Norvane/Morva").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The guard was released: another start runs too.
    EXPECT_EQ(runPlayer(), 0);
}

TEST_F(PlayerStartup, SecondPlayerEndsWithMinusOne) {
    // This test holds the guard as a running player would.
    int fd =
        open(m_home.path(std::string("runtime/") + kGuardFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(runPlayer(), 255);
    struct stat info;
    EXPECT_NE(stat(m_home.path("config/Norvane/Morva").c_str(), &info), 0);  // stopped before set-up
    close(fd);
    EXPECT_EQ(runPlayer(), 0);
}

}  // namespace
