/*
 * Reads and writes the X pointer control over connections that last one call, and converts between
 * that control and a speed of 1 to 20. The two conversions undo each other: speed 10 becomes
 * 20/10, and 20/10 gives 10 again.
 */
#include "player/crash/pointer_speed.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace morva::player {
namespace {

xcb_connection_t* connect() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return connection;
}

bool read(xcb_connection_t* connection, PointerControl& control) {
    xcb_get_pointer_control_reply_t* reply =
        xcb_get_pointer_control_reply(connection, xcb_get_pointer_control(connection), nullptr);
    if (reply == nullptr) return false;
    control =
        PointerControl{reply->acceleration_numerator, reply->acceleration_denominator, reply->threshold};
    free(reply);
    return true;
}

}  // namespace

bool readPointerControl(PointerControl& control) {
    xcb_connection_t* connection = connect();
    if (connection == nullptr) return false;
    const bool ok = read(connection, control);
    xcb_disconnect(connection);
    return ok;
}

bool writePointerControl(const PointerControl& control) {
    xcb_connection_t* connection = connect();
    if (connection == nullptr) return false;
    // The checked form waits for the server's verdict, so a refusal is seen here; error is null on
    // success, which free accepts.
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_change_pointer_control_checked(connection, static_cast<int16_t>(control.numerator),
                                                       static_cast<int16_t>(control.denominator),
                                                       static_cast<int16_t>(control.threshold), 1, 1));
    bool ok = error == nullptr;
    free(error);
    PointerControl now;
    // A change that the server accepted counts only when the same three numbers come back.
    ok = ok && read(connection, now) && now == control;
    xcb_disconnect(connection);
    return ok;
}

PointerControl pointerControlForSpeed(int speed, const PointerControl& current) {
    if (speed < kMinPointerSpeed) speed = kMinPointerSpeed;
    if (speed > kMaxPointerSpeed) speed = kMaxPointerSpeed;
    return PointerControl{2 * speed, 10, current.threshold};
}

int pointerSpeedFromControl(const PointerControl& control) {
    // Zero or negative parts would divide by zero or give no usable ratio. Otherwise adding half
    // the divisor rounds: 5/2 gives (50 + 2) / 4 = 13 for an exact 12.5.
    if (control.denominator <= 0 || control.numerator <= 0) return kMinPointerSpeed;
    // speed = numerator / denominator * 5, rounded.
    const long speed = (10L * control.numerator + control.denominator) / (2L * control.denominator);
    if (speed < kMinPointerSpeed) return kMinPointerSpeed;
    if (speed > kMaxPointerSpeed) return kMaxPointerSpeed;
    return static_cast<int>(speed);
}

}  // namespace morva::player
