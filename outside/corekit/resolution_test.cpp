/*
 * Runs the mode listing against private Xvfb servers of two sizes and against a display that is
 * not there. The Xvfb helper starts the server and blocks until it has reported its display
 * number; the test then exports that number through DISPLAY, where the code under test looks for
 * it.
 */
#include "outside/corekit/resolution.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A private Xvfb that names its display on a pipe once it accepts clients.
class Xvfb {
public:
    // A failed pipe or start leaves the display name empty, and the test checks for that before it
    // goes on.
    explicit Xvfb(const std::string& screen) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                              screen.c_str(), "-nolisten",  "tcp",      nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child needs only the write end, whose number it gets as the -displayfd argument.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's copy of the write end is closed by now. If the server exits without
        // writing, read meets the end of the pipe and the loop stops instead of hanging.
        std::string number;
        char c;
        while (m_pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) m_display = ":" + number;
    }
    // Waiting after the signal reaps the child, so the server is gone before the next one starts.
    ~Xvfb() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

TEST(CorekitResolution, ListsTheModesOfTheConnectedOutput) {
    for (const char* screen : {"1600x900x24", "1024x768x24"}) {
        SCOPED_TRACE(screen);
        Xvfb server(screen);
        ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", server.display().c_str(), 1);
        // The made-up entry shows that the call replaces the list and does not append to it.
        std::vector<corekit::resolution::ResolutionSize> list{{1, 1}};
        bool answered = false;
        corekit::resolution::getGraphicCardSupportedResolutionsList(list, answered);
        EXPECT_TRUE(answered);
        ASSERT_FALSE(list.empty());
        std::string wanted(screen);
        // Cuts off the colour depth: "1600x900x24" becomes "1600x900".
        wanted = wanted.substr(0, wanted.rfind('x'));
        EXPECT_EQ(std::to_string(list.front().width) + "x" + std::to_string(list.front().height), wanted);
    }
}

TEST(CorekitResolution, NoDisplayGivesNoModes) {
    ::setenv("DISPLAY", ":65000", 1);  // nothing listens there
    // Both outputs start with the opposite of the expected result, so the checks fail if the call
    // leaves them alone.
    std::vector<corekit::resolution::ResolutionSize> list{{1, 1}};
    bool answered = true;
    corekit::resolution::getGraphicCardSupportedResolutionsList(list, answered);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(list.empty());
}

}  // namespace
