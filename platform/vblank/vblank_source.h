#pragma once

// Waiting for the display's vertical blank, for the valid frame-rate
// measurement. The machine's source is the kernel's DRM vblank wait on the
// first card node that answers it; without one (no /dev/dri, or a virtual
// display such as Xvfb) the source is "unsupported" and every wait fails,
// which the measurement treats as "no vertical blank".
//
// Threads: one thread uses a source at a time; waitForVBlank blocks that
// thread until the next blank (a DRM wait returns within a frame or with an
// error when the display is off).

#include <memory>
#include <string>

namespace morva::platform {

class IVBlankSource {
public:
    virtual ~IVBlankSource() = default;
    // "drm" or "unsupported" (a test source names itself).
    virtual const char* kind() const = 0;
    // Prepares the wait; false when this source cannot wait on this machine.
    virtual bool init() = 0;
    // Blocks until the next vertical blank; false when the wait failed.
    virtual bool waitForVBlank() = 0;
};

// The DRM source on `devicePath` when the node opens and answers one vblank
// query; otherwise the unsupported source.
std::unique_ptr<IVBlankSource> openDrmVBlank(const std::string& devicePath);
// The first of /dev/dri/card0 .. card7 that answers, else unsupported.
std::unique_ptr<IVBlankSource> openSystemVBlank();
std::unique_ptr<IVBlankSource> makeUnsupportedVBlank();

}  // namespace morva::platform
