/*
 * Lists the sizes of the modes offered by the connected outputs of the X display. Every call opens
 * its own display connection and releases the outputs, the resources and the connection in that
 * order before it returns.
 */
#include "outside/corekit/resolution.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace corekit {
namespace resolution {

void getGraphicCardSupportedResolutionsList(std::vector<ResolutionSize>& list, bool& answered) {
    list.clear();
    answered = false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        // The Current variant returns what the server already knows and does not make it probe the
        // outputs again.
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
        if (resources) {
            // Set before the outputs are read, so an answered call can still leave the list empty.
            answered = true;
            for (int o = 0; o < resources->noutput; ++o) {
                XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[o]);
                if (!output) continue;
                if (output->connection == RR_Connected) {
                    for (int m = 0; m < output->nmode; ++m) {
                        // An output carries only mode ids; the sizes are in the shared table, and
                        // an id missing there adds nothing.
                        for (int k = 0; k < resources->nmode; ++k) {
                            const XRRModeInfo& mode = resources->modes[k];
                            if (mode.id != output->modes[m]) continue;
                            list.push_back(ResolutionSize{mode.width, mode.height});
                            break;
                        }
                    }
                }
                XRRFreeOutputInfo(output);
            }
            XRRFreeScreenResources(resources);
        }
    }
    XCloseDisplay(display);
}

}  // namespace resolution
}  // namespace corekit
