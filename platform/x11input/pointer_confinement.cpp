/*
 * Confines the pointer with an active grab and tracks it in m_window alone, where nonzero means a
 * grab is held. confine() waits for the server's reply before it sets the field; release(), which
 * the destructor also calls, clears it and sends the ungrab.
 */
#include "platform/x11input/pointer_confinement.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace morva::platform::x11input {

PointerConfinement::PointerConfinement(xcb_connection_t* connection) : m_connection(connection) {}

PointerConfinement::~PointerConfinement() { release(); }

bool PointerConfinement::confine(uint32_t window) {
    if (!m_connection || window == 0) return false;
    const uint16_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                          XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                          XCB_EVENT_MASK_LEAVE_WINDOW;
    xcb_grab_pointer_cookie_t cookie =
        xcb_grab_pointer(m_connection, 1, window, mask, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, window,
                         XCB_CURSOR_NONE, XCB_CURRENT_TIME);
    // A null reply means the request failed, so it counts as a refusal just like a status other
    // than success.
    xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(m_connection, cookie, nullptr);
    const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    free(reply);
    if (ok) {
        m_window = window;
    } else if (m_window != 0) {
        // A refused re-confine leaves no grab of ours that we still track.
        release();
    }
    return ok;
}

void PointerConfinement::release() {
    if (m_window == 0) return;
    m_window = 0;
    xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
    // The ungrab has no reply to wait for, so without a flush it could sit in xcb's output buffer
    // while the pointer stays confined.
    xcb_flush(m_connection);
}

}  // namespace morva::platform::x11input
