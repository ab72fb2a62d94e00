#pragma once

// A private Xvfb for tests: started on a free display number that the server
// picks itself and reports through -displayfd once it accepts clients, so
// nothing waits on the clock. Stopped (SIGTERM, then reaped) when the object
// goes; a test process that dies without that takes the server with it (it
// gets SIGTERM when the thread that made the object ends), and the server
// never holds the test's standard streams.

#include <string>
#include <vector>
#include <sys/types.h>

namespace morva::platform::testing {

class XvfbServer {
public:
    // `screen` as Xvfb's -screen 0 takes it ("1600x900x24").
    explicit XvfbServer(const std::string& screen = "1280x1024x24");
    // Another X server that takes -displayfd (Xephyr, nested in the display
    // that DISPLAY names): `program -displayfd <fd> args...`.
    XvfbServer(const std::string& program, const std::vector<std::string>& args);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return !m_display.empty(); }
    // ":N", for XOpenDisplay.
    const std::string& display() const { return m_display; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace morva::platform::testing
