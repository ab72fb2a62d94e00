/*
 * Lists the X11 windows of one process as text lines for the report. windowListText opens the
 * display and starts find at each screen's root; find goes down until a window carries the wanted
 * pid, writes it with line and hands the windows below it to listBelow. One Walk, passed by
 * reference, carries the connection, the visit count and the growing text, so both walks over all
 * screens draw on one budget. Windows may vanish during the walk, so the error handlers go in
 * before the first one is read.
 */
#include "crashpost/report/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace crashpost {
namespace {

constexpr size_t kMaxNameBytes = 99;

// Xlib's default handler prints the error and exits the process. With this one the failed request
// just makes its own call report failure, and the walk goes on.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// A lost connection would end the whole tool (Xlib's default is exit):
// note it and let the walk run dry instead.
void connectionLost(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

struct Walk {
    Display* display;
    Atom pidAtom;
    Atom nameAtom;
    Atom utf8Atom;
    uint32_t pid;
    // Set from inside an Xlib call by connectionLost; children tests it before it sends another
    // query.
    bool broken = false;
    int visited = 0;
    std::string out;
};

// Stops at a NUL, at `bytes` or at the name limit, whichever comes first, so `text` need not be
// terminated within `bytes`.
std::string cut(const char* text, size_t bytes) {
    std::string s(text, strnlen(text, bytes));
    if (s.size() > kMaxNameBytes) s.resize(kMaxNameBytes);
    return s;
}

// False when the property is missing, of another type or empty; *pid is then left as it was.
bool windowPid(Walk& w, Window window, uint32_t* pid) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool ok = XGetWindowProperty(w.display, window, w.pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                 &items, &after, &data) == Success &&
              type == XA_CARDINAL && format == 32 && items == 1 && data != nullptr;
    // Xlib hands out format 32 items as longs, whatever the width of long, so the item is read as
    // one and then narrowed.
    if (ok) *pid = static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr) XFree(data);
    return ok;
}

std::string windowTitle(Walk& w, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts four-byte units: 64 of them are up to 256 bytes, more than cut keeps.
    if (XGetWindowProperty(w.display, window, w.nameAtom, 0, 64, False, w.utf8Atom, &type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr && format == 8) {
        title = cut(reinterpret_cast<const char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    // Without a UTF-8 title the older WM_NAME is taken.
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(w.display, window, &name) != 0 && name != nullptr) {
            title = cut(name, 4096);
            XFree(name);
        }
    }
    return title;
}

// Both prefixes have 12 characters, so the columns line up; the fixed part comes to 152 characters
// and fits `text`. A window that is already gone still gets its line, with map state 0 and empty
// names.
void line(Walk& w, Window window, Window parent, bool topLevel) {
    XWindowAttributes attributes;
    int mapState = XGetWindowAttributes(w.display, window, &attributes) != 0 ? attributes.map_state : 0;
    std::string className;
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(w.display, window, &hint) != 0) {
        if (hint.res_class != nullptr) className = cut(hint.res_class, 4096);
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    char text[256];
    snprintf(text, sizeof(text), "%s%016" PRIX64 ":%016X,%016X,%016X,%016X,%016" PRIX64 ",%016X,%016X,    ",
             topLevel ? "TopLevelHwnd" : "   ChildHwnd", static_cast<uint64_t>(window), 0u,
             static_cast<unsigned>(mapState), 0u, 0u, static_cast<uint64_t>(parent), 0u, 0u);
    w.out += text + className + "," + windowTitle(w, window) + "\r\n";
}

// Copies the child list and frees Xlib's own before the caller recurses. True with an empty `out`
// means a window without children; false means that the query failed.
bool children(Walk& w, Window window, std::vector<Window>* out) {
    if (w.broken) return false;
    Window root = 0, parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    if (XQueryTree(w.display, window, &root, &parent, &list, &count) == 0) return false;
    if (list != nullptr) {
        out->assign(list, list + count);
        XFree(list);
    }
    return true;
}

// Writes each window before those below it. No pid is looked at here: a descendant with the same
// pid is a child line, not a second top-level one. Depth counts anew from the matched window.
void listBelow(Walk& w, Window window, int depth) {
    if (depth >= kMaxWindowDepth) return;
    std::vector<Window> kids;
    if (!children(w, window, &kids)) return;
    for (Window kid : kids) {
        // Once the limit is passed, each caller's next increment is past it too, so the whole
        // recursion unwinds without further lines.
        if (++w.visited > kMaxWindowsVisited) return;
        line(w, kid, window, false);
        listBelow(w, kid, depth + 1);
    }
}

void find(Walk& w, Window window, int depth) {
    if (depth >= kMaxWindowDepth) return;
    std::vector<Window> kids;
    if (!children(w, window, &kids)) return;
    for (Window kid : kids) {
        if (++w.visited > kMaxWindowsVisited) return;
        uint32_t pid = 0;
        if (windowPid(w, kid, &pid) && pid == w.pid) {
            line(w, kid, window, true);
            listBelow(w, kid, 0);
        } else {
            // Only a window that did not match is searched further; a matched one's subtree is
            // already written by listBelow.
            find(w, kid, depth + 1);
        }
    }
}

}  // namespace

std::string windowListText(uint32_t pid, const char* displayName) {
    if (displayName == nullptr) displayName = getenv("DISPLAY");
    if (displayName == nullptr || displayName[0] == '\0') return std::string();
    Display* display = XOpenDisplay(displayName);
    if (display == nullptr) return std::string();
    // The handler holds for the whole process, so the previous one is put back before returning.
    XErrorHandler previous = XSetErrorHandler(ignoreErrors);
    Walk w{display,
           XInternAtom(display, "_NET_WM_PID", False),
           XInternAtom(display, "_NET_WM_NAME", False),
           XInternAtom(display, "UTF8_STRING", False),
           pid,
           false,
           0,
           std::string()};
    // Xlib keeps the address of w.broken, so `w` has to outlive the connection; it does, as the
    // display is closed before the return.
    XSetIOErrorExitHandler(display, connectionLost, &w.broken);
    for (int screen = 0; screen < ScreenCount(display); ++screen) find(w, RootWindow(display, screen), 0);
    // Brings in errors still under way while ignoreErrors is in place; on a lost connection there
    // is nothing to wait for.
    if (!w.broken) XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return w.out;
}

}  // namespace crashpost
