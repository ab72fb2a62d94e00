#pragma once

// Checks that a road's private X server went with the road. Other tests
// start their own servers meanwhile, and the lowest free display number is
// the one just freed: a socket at that number proves nothing unless its lock
// names the road's own server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace test_support {

// `display` is the number without ':'; `pid` the server's process.
inline void expectXvfbGone(const std::string& display, pid_t pid) {
    ASSERT_GT(pid, 0) << "no server pid for :" << display;
    EXPECT_NE(kill(pid, 0), 0) << "Xvfb :" << display << " (pid " << pid << ") is still up";
    struct stat info;
    const std::string lock = "/tmp/.X" + display + "-lock";
    if (stat(("/tmp/.X11-unix/X" + display).c_str(), &info) != 0 && stat(lock.c_str(), &info) != 0) return;
    // Someone holds the number: it must be another server.
    std::ifstream in(lock);
    long holder = 0;
    in >> holder;
    EXPECT_NE(holder, static_cast<long>(pid)) << "Xvfb :" << display << " left its socket or lock";
}

}  // namespace test_support
