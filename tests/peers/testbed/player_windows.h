#pragma once

// The player's windows as a user at the display meets them: the mapped
// top-level windows of one process (by their _NET_WM_PID), closed as a
// window manager closes them (WM_DELETE_WINDOW) or clicked with XTest.
//
// Works with and without a window manager: a managed window sits inside
// its frame, so the search descends a few levels below the root.
//
// Threads: one thread uses the object (it owns its X connection).

#include "platform/display/xvfb_server.h"
#include "tests/peers/testbed/window_picture.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace testbed {

struct PlayerWindow {
    unsigned long id = 0;
    int x = 0;  // of the window's origin on the root, pixels
    int y = 0;
    int width = 0;
    int height = 0;
    std::string title;  // _NET_WM_NAME, else WM_NAME
};

class PlayerWindows {
public:
    explicit PlayerWindows(const std::string& display);
    ~PlayerWindows();
    PlayerWindows(const PlayerWindows&) = delete;
    PlayerWindows& operator=(const PlayerWindows&) = delete;

    bool connected() const { return m_display != nullptr; }
    // Whether the server has the XTest extension.
    bool canClick() const { return m_xtest; }

    // The viewable top-level windows of the process, in stacking order
    // (bottom first).
    std::vector<PlayerWindow> windowsOf(pid_t pid);
    // Asks the window to close as its close button in the frame would.
    bool close(const PlayerWindow& window);
    // A click of the button (1 left, 3 right) at (x, y) inside the window.
    bool click(const PlayerWindow& window, int x, int y, int button = 1);
    // Types the text as key presses where the keyboard's focus is; only
    // characters the keyboard map has without modifiers (lower-case
    // letters, digits, "-", "."); false, typing nothing, for any other.
    bool typeText(const std::string& text);
    // What the window shows now; false when it cannot be read.
    bool capture(const PlayerWindow& window, WindowPicture& out);

private:
    void collect(unsigned long window, pid_t pid, int depth, std::vector<PlayerWindow>& out);

    Display* m_display = nullptr;
    bool m_xtest = false;
};

// The screen of a road's private Xvfb (width x height x depth): the size of
// the stream the testbed plays.
constexpr const char* kRoadScreen = "1280x720x24";

// The display a road runs on: $DISPLAY when it opens and MORVA_PLAY_XVFB
// does not ask for a private server; otherwise a private Xvfb, kept in
// `xvfb` (null when the current display serves). Empty when neither is there.
std::string chooseRoadDisplay(std::unique_ptr<morva::platform::testing::XvfbServer>& xvfb);

}  // namespace testbed
