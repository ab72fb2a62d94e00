#include "platform/x11input/key_repeat.h"

// xkb.h names a structure member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

namespace morva::platform::x11input {

bool setDetectableAutoRepeat(xcb_connection_t* connection, bool on) {
    if (connection == nullptr || xcb_connection_has_error(connection)) return false;
    // XKB requests are refused until the client has asked for the extension
    // on this connection; asking again (a toolkit may have) changes nothing.
    xcb_xkb_use_extension_reply_t* use = xcb_xkb_use_extension_reply(
        connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    const bool supported = use != nullptr && use->supported;
    std::free(use);
    if (!supported) return false;

    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    xcb_xkb_per_client_flags_reply_t* reply = xcb_xkb_per_client_flags_reply(
        connection,
        xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, on ? flag : 0, 0, 0, 0), nullptr);
    const bool done =
        reply != nullptr && (reply->supported & flag) != 0 && ((reply->value & flag) != 0) == on;
    std::free(reply);
    return done;
}

}  // namespace morva::platform::x11input
