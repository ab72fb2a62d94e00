/*
 * Saves the X pointer control through xcb and later writes it back without xcb. backup() waits for
 * its reply, which leaves the connection idle, and remembers the socket; restoreFromCrash() then
 * puts hand-built requests on that socket using only calls a signal handler may make. After that
 * xcb's own count of requests no longer matches the server's, so the connection serves further raw
 * restores but must not go back to xcb calls that wait for replies.
 */
#include "player/crash/mouse_speed.h"

#include <xcb/xcb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morva::player {
namespace {

constexpr uint8_t kChangePointerControl = 105;
constexpr uint8_t kGetPointerControl = 106;
constexpr int kReplyDeadlineMs = 2000;

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// poll limits each wait, as a server that has hung must not hang the crashing process too. A
// timeout, an error and a closed connection all end in false.
bool readAll(int fd, uint8_t* bytes, size_t size) {
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        int got = poll(&ready, 1, kReplyDeadlineMs);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void put16(uint8_t* at, int value) {
    uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(at, &v, 2);  // the connection uses this machine's byte order
}

int get16(const uint8_t* at) {
    int16_t v;
    std::memcpy(&v, at, 2);
    return v;
}

}  // namespace

const PointerControl MouseSpeedBackup::kNone{};

MouseSpeedBackup::~MouseSpeedBackup() {
    m_saved = false;
    m_socket = -1;
    // Waits for no reply, so the raw requests' replies do not matter.
    if (m_connection != nullptr) xcb_disconnect(static_cast<xcb_connection_t*>(m_connection));
}

// m_saved drops first, so a failed later call also forgets the older speed instead of leaving it
// restorable. The connection is opened once and reused.
bool MouseSpeedBackup::backup() {
    m_saved = false;
    if (m_connection == nullptr) {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        // xcb_connect gives an object even on failure, and that object has to be released too.
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            if (errno == 0) errno = ENOTCONN;
            return false;
        }
        m_connection = connection;
        m_socket = xcb_get_file_descriptor(connection);
    }
    auto* connection = static_cast<xcb_connection_t*>(m_connection);
    // Waiting for the reply leaves nothing queued in either direction, so
    // raw requests written later stay in order.
    xcb_get_pointer_control_reply_t* reply =
        xcb_get_pointer_control_reply(connection, xcb_get_pointer_control(connection), nullptr);
    if (reply == nullptr) {
        errno = EPROTO;
        return false;
    }
    m_control =
        PointerControl{reply->acceleration_numerator, reply->acceleration_denominator, reply->threshold};
    free(reply);
    m_saved = true;
    return true;
}

bool MouseSpeedBackup::restoreFromCrash() {
    if (!m_saved || m_socket < 0) return false;
    // Two requests go out in one buffer: the change takes 3 units of 4 bytes, 12 in all, and the
    // read takes 1 unit, bytes 12 to 15.
    uint8_t request[16] = {};
    request[0] = kChangePointerControl;
    put16(request + 2, 3);  // length in 4-byte units
    put16(request + 4, m_control.numerator);
    put16(request + 6, m_control.denominator);
    put16(request + 8, m_control.threshold);
    request[10] = 1;  // do-acceleration
    request[11] = 1;  // do-threshold
    request[12] = kGetPointerControl;
    put16(request + 14, 1);
    if (!writeAll(m_socket, request, sizeof(request))) return false;
    // Events are not selected on this connection; an error (type 0) means
    // the change was refused, a reply (type 1) is the read-back.
    for (int packets = 0; packets < 64; ++packets) {
        uint8_t packet[32];
        if (!readAll(m_socket, packet, sizeof(packet))) return false;
        if (packet[0] == 0) return false;
        if (packet[0] == 1) {
            PointerControl now{get16(packet + 8), get16(packet + 10), get16(packet + 12)};
            return now == m_control;
        }
        if ((packet[0] & 0x7F) == 35) {  // a generic event carries more words; skip them
            uint32_t words;
            std::memcpy(&words, packet + 4, 4);
            uint8_t skip[256];
            // The length counts 4-byte units past the first 32 bytes: 100 units are 400 bytes,
            // skipped as 256 and then 144. Left unread, they would be taken for the next packet.
            for (size_t left = size_t{words} * 4; left > 0;) {
                size_t chunk = left < sizeof(skip) ? left : sizeof(skip);
                if (!readAll(m_socket, skip, chunk)) return false;
                left -= chunk;
            }
        }
    }
    // 64 other packets without an answer count as failure, so the loop has an end.
    return false;
}

}  // namespace morva::player
