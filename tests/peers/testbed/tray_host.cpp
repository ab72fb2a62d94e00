/*
 * Runs a small system tray on a display that lacks one. start() does the X setup on the caller's
 * thread: it checks that the tray selection is free, builds the panel, takes the selection,
 * announces it and then hands the connection to a thread. From there run() alone uses that
 * connection, docking icons, keeping the panel on top and forgetting icons that leave. stop()
 * reaches it through m_stopping, and run() tears everything down on its way out.
 */
#include "tests/peers/testbed/tray_host.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <string>
#include <vector>

namespace testbed {

namespace {

constexpr long kRequestDock = 0;     // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;  // XEMBED_EMBEDDED_NOTIFY
constexpr long kXEmbedVersion = 0;
constexpr int kPollMs = 100;

// An icon may go away between its request and our use of it.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

std::string selectionName(Display* display) {
    return "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
}

}  // namespace

bool trayManagerPresent(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return false;
    const Atom selection = XInternAtom(display, selectionName(display).c_str(), False);
    const bool owned = XGetSelectionOwner(display, selection) != None;
    XCloseDisplay(display);
    return owned;
}

bool TrayHost::start(std::string& why) {
    if (m_thread.joinable()) return true;
    Display* display = XOpenDisplay(m_display.c_str());
    if (display == nullptr) {
        why = "cannot open display " + m_display;
        return false;
    }
    // Xlib's default handler ends the process on a protocol error, which an icon destroyed in
    // mid-docking would cause. The handler is process-wide, so it covers other X connections here
    // too.
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    const Atom selection = XInternAtom(display, selectionName(display).c_str(), False);
    if (XGetSelectionOwner(display, selection) != None) {
        XCloseDisplay(display);
        why = "another tray manager owns " + selectionName(display);
        return false;
    }
    // Room for every cell from the outset: 8 * 24 = 192 pixels, so on a screen 1280 pixels wide
    // the panel starts at x = 1088.
    const int width = kMaxIcons * kCellPixels;
    const int screenWidth = DisplayWidth(display, DefaultScreen(display));
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x303030;
    attributes.event_mask = SubstructureNotifyMask | StructureNotifyMask;
    const Window panel = XCreateWindow(display, root, screenWidth - width, 0, width, kCellPixels, 0,
                                       CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, panel, "tray host");
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits.
    const long horizontal = 0;
    XChangeProperty(display, panel, XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
    XMapRaised(display, panel);
    // A panel stays above the application windows, as a desktop's dock
    // does (menus and tool-tips, override-redirect, still go above it): the
    // launcher's main window (its shadow) may reach over the top right of a
    // small screen, and a click on the icon must reach the icon.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSetSelectionOwner(display, selection, panel, CurrentTime);
    // The request reports no failure of its own, so ownership is read back.
    if (XGetSelectionOwner(display, selection) != panel) {
        XCloseDisplay(display);
        why = "cannot take " + selectionName(display);
        return false;
    }
    // Clients that started before us learn of the manager from this.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(panel);
    XSendEvent(display, root, False, StructureNotifyMask, &manager);
    XSync(display, False);
    // Cleared before the thread exists: an earlier stop() left it set, and run() would leave at
    // once.
    m_stopping = false;
    m_thread = std::thread([this, display, panel] { run(display, panel); });
    return true;
}

void TrayHost::stop() {
    if (!m_thread.joinable()) return;
    // run() looks at the flag between events and at least after each 100 ms poll; the join then
    // waits out its cleanup.
    m_stopping = true;
    m_thread.join();
}

void TrayHost::run(void* opaque, unsigned long panel) {
    Display* display = static_cast<Display*>(opaque);
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembed = XInternAtom(display, "_XEMBED", False);
    std::vector<Window> icons;
    struct pollfd wake {
        ConnectionNumber(display), POLLIN, 0
    };
    while (!m_stopping) {
        // XPending also counts events Xlib has already read into its queue; polling the socket
        // first could sleep while those wait. The timeout lets m_stopping be seen on a quiet
        // display.
        if (XPending(display) == 0) {
            poll(&wake, 1, kPollMs);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear) break;  // another manager took over
        // A top-level window was mapped or restacked. The panel's own events are left out, or each
        // raise would cause the next; `above` is None for a window at the bottom of the stack,
        // which cannot cover the panel.
        if ((event.type == MapNotify && event.xmap.event == DefaultRootWindow(display) &&
             event.xmap.window != panel && !event.xmap.override_redirect) ||
            (event.type == ConfigureNotify && event.xconfigure.event == DefaultRootWindow(display) &&
             event.xconfigure.window != panel && !event.xconfigure.override_redirect &&
             event.xconfigure.above != None)) {
            XRaiseWindow(display, panel);
            XFlush(display);
            continue;
        }
        // The same departure can be reported twice, through the panel and through the icon; the
        // second search finds nothing and changes nothing.
        if (event.type == DestroyNotify ||
            (event.type == ReparentNotify && event.xreparent.parent != panel)) {
            const Window gone =
                event.type == DestroyNotify ? event.xdestroywindow.window : event.xreparent.window;
            for (size_t i = 0; i < icons.size(); ++i) {
                if (icons[i] != gone) continue;
                icons.erase(icons.begin() + static_cast<long>(i));
                break;
            }
            continue;
        }
        if (event.type != ClientMessage || event.xclient.message_type != opcode ||
            event.xclient.data.l[1] != kRequestDock)
            continue;
        const Window icon = static_cast<Window>(event.xclient.data.l[2]);
        // With 8 icons docked a ninth request is dropped. So is a repeated one from a docked icon,
        // which would otherwise take a second cell.
        if (icon == None || icons.size() >= static_cast<size_t>(kMaxIcons)) continue;
        bool known = false;
        for (const Window w : icons) known = known || w == icon;
        if (known) continue;
        // The count before the icon joins is its cell: with two docked, cell 2 starts at x = 48.
        const int cell = static_cast<int>(icons.size());
        icons.push_back(icon);
        XSelectInput(display, icon, StructureNotifyMask);
        XReparentWindow(display, icon, panel, cell * kCellPixels, 0);
        XResizeWindow(display, icon, kCellPixels, kCellPixels);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = kEmbeddedNotify;
        notify.xclient.data.l[3] = static_cast<long>(panel);
        notify.xclient.data.l[4] = kXEmbedVersion;
        XSendEvent(display, icon, False, NoEventMask, &notify);
        XMapRaised(display, icon);
        XSync(display, False);
        // Counted after the sync, once the server has handled the docking requests; icons that
        // leave are not subtracted.
        ++m_docked;
    }
    // Icons still docked go back to the root, as a manager leaving does.
    for (const Window icon : icons) XReparentWindow(display, icon, DefaultRootWindow(display), 0, 0);
    // Destroying a window destroys its children, so the icons had to leave first. It also frees
    // the selection the panel owns.
    XDestroyWindow(display, panel);
    XCloseDisplay(display);
}

}  // namespace testbed
