/*
 * Turns XInput2 raw motion events into plain x and y deltas. The constructor negotiates the
 * version and stores the extension's opcode, which select() and read() both require; select() asks
 * the server for the events, and read() is then offered each event from the connection's queue and
 * picks out its own.
 */
#include "platform/x11input/raw_motion.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>

namespace morva::platform::x11input {

namespace {

// The integral part is signed and the fraction always adds to it: -1.5 arrives as -2 with a
// fraction of 2^31, giving -2 + 0.5.
double fp3232(const xcb_input_fp3232_t& v) { return v.integral + v.frac / 4294967296.0; }

}  // namespace

RawMotion::RawMotion(xcb_connection_t* connection) : m_connection(connection) {
    if (!m_connection) return;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_connection, &xcb_input_id);
    if (!ext || !ext->present) return;
    xcb_input_xi_query_version_reply_t* version = xcb_input_xi_query_version_reply(
        m_connection, xcb_input_xi_query_version(m_connection, 2, 0), nullptr);
    // The opcode is stored only once version 2 is confirmed, so available() covers both the
    // extension and its version.
    if (version && version->major_version >= 2) m_opcode = ext->major_opcode;
    free(version);
}

bool RawMotion::select(uint32_t root, bool on) {
    if (!available()) return false;
    // The mask word has to follow the header directly in memory, because the request gets only a
    // pointer to the header.
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask;
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    mask.bits = on ? XCB_INPUT_XI_EVENT_MASK_RAW_MOTION : 0;
    xcb_void_cookie_t cookie = xcb_input_xi_select_events_checked(m_connection, root, 1, &mask.head);
    xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
    const bool ok = error == nullptr;
    free(error);
    return ok;
}

bool RawMotion::read(const xcb_generic_event_t* event, double* dx, double* dy) const {
    if (!available() || !event || (event->response_type & 0x7F) != XCB_GE_GENERIC) return false;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (ge->extension != m_opcode || ge->event_type != XCB_INPUT_RAW_MOTION) return false;
    const auto* raw = reinterpret_cast<const xcb_input_raw_motion_event_t*>(event);
    // xcb keeps the fixed part (with its full sequence number) and then
    // `length` words: the valuator mask, then one accelerated and one raw
    // FP3232 value per set bit.
    const uint64_t size = sizeof(xcb_input_raw_motion_event_t) + 4 * static_cast<uint64_t>(ge->length);
    // The mask must be known to fit before its bits are counted; the values are checked after
    // that, since their number comes from the mask.
    const uint64_t maskBytes = 4 * static_cast<uint64_t>(raw->valuators_len);
    if (sizeof(xcb_input_raw_motion_event_t) + maskBytes > size) return false;
    const uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
    int axes = 0;
    for (uint32_t w = 0; w < raw->valuators_len; ++w) axes += __builtin_popcount(mask[w]);
    // Each axis takes two 8-byte values. With one mask word and bits 0 and 1 set that is 4 + 32 =
    // 36 bytes, so length must be at least 9.
    if (sizeof(xcb_input_raw_motion_event_t) + maskBytes + 16 * static_cast<uint64_t>(axes) > size)
        return false;
    // Skips the accelerated values, one per axis, to reach the raw ones.
    const xcb_input_fp3232_t* rawValues =
        reinterpret_cast<const xcb_input_fp3232_t*>(reinterpret_cast<const uint8_t*>(mask) + maskBytes) +
        axes;
    double x = 0, y = 0;
    // Values are packed by set bit, not by axis number: if only bit 1 is set, y is rawValues[0].
    int n = 0;
    for (uint32_t bit = 0; bit < 32 * raw->valuators_len; ++bit) {
        if (!(mask[bit / 32] & (1u << (bit % 32)))) continue;
        if (bit == 0) x = fp3232(rawValues[n]);
        if (bit == 1) y = fp3232(rawValues[n]);
        ++n;
    }
    if (dx) *dx = x;
    if (dy) *dy = y;
    return true;
}

}  // namespace morva::platform::x11input
