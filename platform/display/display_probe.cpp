/*
 * Converts a dpi or a pair of widths into a scale percentage, and wraps the X server's composition
 * query as a shared probe object.
 */
#include "platform/display/display_probe.h"

#include "platform/display/x11_display.h"

namespace morva::platform {

int scalePercent(int logicalDpi, int modeWidth, int desktopWidth) {
    float ratio = 1.0f;
    if (logicalDpi == 96) {
        if (modeWidth <= 0 || desktopWidth <= 0) return 100;
        // A 2880-pixel mode on a 1920-wide area gives 1.5, hence 150.
        ratio = static_cast<float>(modeWidth) / static_cast<float>(desktopWidth);
    } else {
        ratio = static_cast<float>(logicalDpi) / 96.0f;
    }
    return static_cast<int>(ratio * 100 + 0.5f);
}

namespace {

class X11CompositionProbe : public ICompositionProbe {
public:
    // Unqualified, the name would find this method and recurse.
    std::optional<bool> compositionEnabled() override { return morva::platform::compositionEnabled(); }
};

}  // namespace

ICompositionProbe& x11CompositionProbe() {
    static X11CompositionProbe probe;
    return probe;
}

}  // namespace morva::platform
