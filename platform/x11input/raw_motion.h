#pragma once

// Relative pointer motion before the X server's acceleration: XInput2 raw
// motion events of the whole display, selected on the root window. Each raw
// event is one report of the device and is read once; nothing is merged or
// skipped here.
//
// Threads: the thread that owns the connection.

#include <xcb/xcb.h>

#include <cstdint>

namespace morva::platform::x11input {

class RawMotion {
public:
    // The connection is not owned and must outlive this object. Asks the
    // server for XInput 2.0.
    explicit RawMotion(xcb_connection_t* connection);

    // False when the server has no XInput 2.
    bool available() const { return m_opcode != 0; }

    // Selects (on) or deselects (off) raw motion of all master devices on
    // `root`. False when unavailable or the server refused.
    bool select(uint32_t root, bool on);

    // When `event` is an XInput 2 raw motion event, writes its raw x and y
    // motion in device units (0 for an axis the event does not carry) and
    // returns true. An event whose lengths do not fit its size is refused.
    bool read(const xcb_generic_event_t* event, double* dx, double* dy) const;

private:
    xcb_connection_t* m_connection;
    uint8_t m_opcode = 0;  // the extension's major opcode; 0 when absent
};

}  // namespace morva::platform::x11input
