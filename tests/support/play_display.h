#pragma once

// The display a play or paint program opens its window on, and what Qt needs
// beside it: $DISPLAY when it answers, else (or with MORVA_PLAY_XVFB=1) a
// private Xvfb of MORVA_PLAY_SCREEN (WIDTHxHEIGHT, default 1280x720), put
// into DISPLAY; a private runtime folder where the session has none (a
// container, a CI runner), removed with the object; Qt's xcb platform with
// GLX. Library test_play_display.

#include "platform/display/xvfb_server.h"

#include <memory>
#include <string>

namespace test_support {

class PlayDisplay {
public:
    PlayDisplay() = default;
    PlayDisplay(const PlayDisplay&) = delete;
    PlayDisplay& operator=(const PlayDisplay&) = delete;
    ~PlayDisplay();

    // False with the reason in `error` (a FAILED line for the caller to
    // print). `program` names the private runtime folder and the lines.
    bool open(const char* program, std::string& error);

    // "display :0" or "a private Xvfb :3 of 1280x720".
    const std::string& description() const { return m_description; }

private:
    std::unique_ptr<morva::platform::testing::XvfbServer> m_xvfb;
    std::string m_runtimeDir;
    std::string m_description;
};

}  // namespace test_support
