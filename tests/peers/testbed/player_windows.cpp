#include "tests/peers/testbed/player_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <X11/keysym.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <vector>

namespace testbed {

namespace {

// A window manager puts the client two levels below the root at most
// (frame, then an inner parent); one more for good measure.
constexpr int kMaxDepth = 3;

// Ignores errors of windows that went away between the query and the use.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

bool cardinal(Display* display, Window window, Atom property, unsigned long& out) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                                       &count, &after, &data) == Success &&
                    type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr;
    if (ok) out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return ok;
}

std::string title(Display* display, Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, netName, 0, 256, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 8)
        text.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (!text.empty()) return text;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        text = name;
        XFree(name);
    }
    return text;
}

}  // namespace

PlayerWindows::PlayerWindows(const std::string& display) {
    m_display = XOpenDisplay(display.c_str());
    if (!m_display) return;
    XSetErrorHandler(ignoreErrors);
    int event = 0, error = 0, major = 0, minor = 0;
    m_xtest = XTestQueryExtension(m_display, &event, &error, &major, &minor);
}

PlayerWindows::~PlayerWindows() {
    if (m_display) XCloseDisplay(m_display);
}

void PlayerWindows::collect(unsigned long window, pid_t pid, int depth, std::vector<PlayerWindow>& out) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) return;
    const Atom pidAtom = XInternAtom(m_display, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < count; ++i) {
        const Window child = children[i];
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, child, &attributes) || attributes.map_state != IsViewable)
            continue;
        unsigned long owner = 0;
        if (cardinal(m_display, child, pidAtom, owner)) {
            if (owner != static_cast<unsigned long>(pid)) continue;
            PlayerWindow w;
            w.id = child;
            Window ignored = 0;
            XTranslateCoordinates(m_display, child, root, 0, 0, &w.x, &w.y, &ignored);
            w.width = attributes.width;
            w.height = attributes.height;
            w.title = title(m_display, child);
            out.push_back(w);
        } else if (depth < kMaxDepth) {
            collect(child, pid, depth + 1, out);
        }
    }
    if (children) XFree(children);
}

std::vector<PlayerWindow> PlayerWindows::windowsOf(pid_t pid) {
    std::vector<PlayerWindow> out;
    if (!m_display) return out;
    collect(DefaultRootWindow(m_display), pid, 0, out);
    return out;
}

bool PlayerWindows::close(const PlayerWindow& window) {
    if (!m_display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(m_display, window.id, False, NoEventMask, &event) != 0;
    XFlush(m_display);
    return sent;
}

bool PlayerWindows::click(const PlayerWindow& window, int x, int y, int button) {
    if (!m_display || !m_xtest) return false;
    XTestFakeMotionEvent(m_display, -1, window.x + x, window.y + y, CurrentTime);
    XSync(m_display, False);
    // A short pause, as a hand makes, so the toolkit sees the pointer over
    // the button before the press.
    usleep(50 * 1000);
    XTestFakeButtonEvent(m_display, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(m_display, static_cast<unsigned>(button), False, CurrentTime);
    XSync(m_display, False);
    return true;
}

bool PlayerWindows::typeText(const std::string& text) {
    if (!m_display || !m_xtest) return false;
    std::vector<KeyCode> keys;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        const char name[2] = {c, 0};
        const KeySym symbol = c == '-' ? XK_minus : c == '.' ? XK_period : XStringToKeysym(name);
        const KeyCode key = plain && symbol != NoSymbol ? XKeysymToKeycode(m_display, symbol) : 0;
        if (key == 0) return false;
        keys.push_back(key);
    }
    for (const KeyCode key : keys) {
        XTestFakeKeyEvent(m_display, key, True, CurrentTime);
        XTestFakeKeyEvent(m_display, key, False, CurrentTime);
        XSync(m_display, False);
        // Key by key, as a hand types, so no press is merged or dropped.
        usleep(10 * 1000);
    }
    return true;
}

bool PlayerWindows::capture(const PlayerWindow& window, WindowPicture& out) {
    if (!m_display || window.width <= 0 || window.height <= 0) return false;
    // Read from the root: what is on the screen there, windows above included.
    XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), window.x, window.y,
                              static_cast<unsigned>(window.width), static_cast<unsigned>(window.height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    out.width = window.width;
    out.height = window.height;
    out.pixels.assign(static_cast<size_t>(window.width) * static_cast<size_t>(window.height), 0);
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x)
            out.pixels[static_cast<size_t>(y) * static_cast<size_t>(window.width) + x] =
                static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return true;
}

std::string chooseRoadDisplay(std::unique_ptr<morva::platform::testing::XvfbServer>& xvfb) {
    xvfb.reset();
    const char* current = std::getenv("DISPLAY");
    const char* privateAsked = std::getenv("MORVA_PLAY_XVFB");
    if (current && *current && !(privateAsked && *privateAsked && std::strcmp(privateAsked, "0") != 0)) {
        if (Display* probe = XOpenDisplay(current)) {
            XCloseDisplay(probe);
            return current;
        }
    }
    // The stream's own size (720p): the game window shows it pixel for
    // pixel. Software GL, all a machine without a GPU has, cannot scale a
    // 60 fps stream to a larger screen within the frame interval, and the
    // road would then judge the rasteriser instead of the player. The
    // launcher's main window (1010x663) fits.
    xvfb = std::make_unique<morva::platform::testing::XvfbServer>(kRoadScreen);
    if (!xvfb->running()) return {};
    return xvfb->display();
}

}  // namespace testbed
