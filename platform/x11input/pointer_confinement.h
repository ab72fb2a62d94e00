#pragma once

// Holds the pointer inside one window while the game owns it: an active
// pointer grab of the X server confined to that window. Owner events are on,
// so the client's own windows keep getting their pointer events as before.
//
// Threads: the thread that owns the connection (the GUI thread for Qt's).

#include <cstdint>

struct xcb_connection_t;

namespace morva::platform::x11input {

class PointerConfinement {
public:
    // The connection is not owned and must outlive this object.
    explicit PointerConfinement(xcb_connection_t* connection);
    ~PointerConfinement();  // releases a held grab
    PointerConfinement(const PointerConfinement&) = delete;
    PointerConfinement& operator=(const PointerConfinement&) = delete;

    // Grabs the pointer confined to `window` (moving it inside first, as the
    // server does). A second call re-confines to the new window. False when
    // the server refuses: the window is not viewable, or another client
    // holds a grab; nothing is held then.
    bool confine(uint32_t window);
    void release();
    bool confined() const { return m_window != 0; }
    uint32_t window() const { return m_window; }

private:
    xcb_connection_t* m_connection;
    uint32_t m_window = 0;
};

}  // namespace morva::platform::x11input
