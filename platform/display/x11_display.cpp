/*
 * Answers display questions over a connection opened for the one query and closed on return.
 * queryDisplay first fills its facts from the whole X screen, then overwrites them with those of
 * the active CRTC under the pointer, so a server without XRandR still yields a size and a dpi. The
 * Xlib error handler is process-wide state, swapped for the length of the query and put back
 * before returning.
 */
#include "platform/display/x11_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace morva::platform {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Xlib's default handler ends the process on a protocol error; a fact query
// must not, so errors are ignored while a query runs (the calls that matter
// report failure through their results).
int ignoreXError(Display*, XErrorEvent*) { return 0; }

int dpiFromResources(Display* dpy) {
    // Xlib fetched this string when the connection was opened and frees it with the display, so a
    // new connection is what picks up a changed setting.
    const char* resources = XResourceManagerString(dpy);
    if (!resources) return 96;
    const char* at = std::strstr(resources, "Xft.dpi:");
    if (!at) return 96;
    // Skips the 8 characters of the key; strtod passes over the tab in "Xft.dpi:\t144". Text
    // without a number gives 0, which the range check turns into 96.
    const double dpi = std::strtod(at + 8, nullptr);
    return dpi >= 24 && dpi <= 2400 ? static_cast<int>(std::lround(dpi)) : 96;
}

const XRRModeInfo* findMode(const XRRScreenResources* res, RRMode id) {
    for (int i = 0; i < res->nmode; ++i)
        if (res->modes[i].id == id) return &res->modes[i];
    return nullptr;
}

int refreshOf(const XRRModeInfo* mode) {
    if (!mode || mode->hTotal == 0 || mode->vTotal == 0) return 0;
    // Pixel clock over pixels per frame, blanking included: 148500000 / (2200 * 1125) is 60. The
    // product is taken in double because it could overflow 32 bits.
    return static_cast<int>(std::lround(static_cast<double>(mode->dotClock) /
                                        (static_cast<double>(mode->hTotal) * mode->vTotal)));
}

}  // namespace

std::optional<DisplayFacts> queryDisplay(const char* displayName) {
    DisplayPtr dpy(XOpenDisplay(displayName));
    if (!dpy) return std::nullopt;
    auto* previous = XSetErrorHandler(ignoreXError);
    Display* d = dpy.get();
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);

    DisplayFacts facts;
    facts.width = facts.maxWidth = facts.monitorWidth = DisplayWidth(d, screen);
    facts.height = facts.maxHeight = DisplayHeight(d, screen);
    facts.logicalDpi = dpiFromResources(d);

    Window rootReturn, child;
    int px = 0, py = 0, wx, wy;
    unsigned int mask;
    // False when the pointer is on another X screen; no CRTC then counts as under it and the
    // whole-screen size stays.
    const bool pointer = XQueryPointer(d, root, &rootReturn, &child, &px, &py, &wx, &wy, &mask);

    int eventBase, errorBase;
    // The Current variant returns what the server already knows instead of probing the outputs
    // again, which can be slow.
    XRRScreenResources* res =
        XRRQueryExtension(d, &eventBase, &errorBase) ? XRRGetScreenResourcesCurrent(d, root) : nullptr;
    if (res) {
        const RROutput primary = XRRGetOutputPrimary(d, root);
        bool monitorFound = false;
        int firstRefresh = 0, primaryRefresh = 0;
        for (int i = 0; i < res->ncrtc; ++i) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[i]);
            if (!crtc) continue;
            // A CRTC that is switched off has no mode and drives no output.
            if (crtc->mode != None && crtc->noutput > 0) {
                const int refresh = refreshOf(findMode(res, crtc->mode));
                if (firstRefresh == 0) firstRefresh = refresh;
                for (int o = 0; o < crtc->noutput; ++o)
                    if (crtc->outputs[o] == primary) primaryRefresh = refresh;
                // The right and bottom edges are exclusive: with two 1920-wide monitors side by
                // side, x = 1920 belongs to the second. The casts keep the sums signed.
                const bool under = pointer && px >= crtc->x && px < crtc->x + static_cast<int>(crtc->width) &&
                                   py >= crtc->y && py < crtc->y + static_cast<int>(crtc->height);
                // Mirrored monitors overlap, so the first match wins.
                if (under && !monitorFound) {
                    monitorFound = true;
                    facts.width = facts.maxWidth = facts.monitorWidth = static_cast<int>(crtc->width);
                    facts.height = facts.maxHeight = static_cast<int>(crtc->height);
                    if (XRROutputInfo* output = XRRGetOutputInfo(d, res, crtc->outputs[0])) {
                        for (int m = 0; m < output->nmode; ++m) {
                            const XRRModeInfo* mode = findMode(res, output->modes[m]);
                            // The search starts from the current size and needs strictly more
                            // pixels: from 1920x1080, 2560x1440 replaces it but 1280x1024 does
                            // not.
                            if (mode && static_cast<long long>(mode->width) * mode->height >
                                            static_cast<long long>(facts.maxWidth) * facts.maxHeight) {
                                facts.maxWidth = static_cast<int>(mode->width);
                                facts.maxHeight = static_cast<int>(mode->height);
                            }
                        }
                        XRRFreeOutputInfo(output);
                    }
                }
            }
            XRRFreeCrtcInfo(crtc);
        }
        // Without a primary output, or with its rate unknown, the first known rate stands in.
        facts.refreshHz = primaryRefresh != 0 ? primaryRefresh : firstRefresh;
        XRRFreeScreenResources(res);
    }
    XSetErrorHandler(previous);
    return facts;
}

std::optional<bool> compositionEnabled(const char* displayName) {
    DisplayPtr dpy(XOpenDisplay(displayName));
    if (!dpy) return std::nullopt;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy.get()));
    // False creates the atom if it is absent, so the owner query below gets a valid atom even
    // where no manager has ever run.
    const Atom selection = XInternAtom(dpy.get(), name.c_str(), False);
    return XGetSelectionOwner(dpy.get(), selection) != None;
}

}  // namespace morva::platform
