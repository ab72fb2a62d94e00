#pragma once

// Messages to a window found by its title (what WM_COPYDATA is on the
// Windows desktop): a window that takes such messages binds an abstract UNIX
// datagram socket named after its title and the user id; a sender sends one
// datagram to that name.
//
// Socket name (abstract namespace, no file):
// "\0morva-copydata/<uid>/<desktop>/<title>" with the title's UTF-8 bytes.
// Abstract names are machine-wide, but a window title is found only on its
// own desktop: <desktop> is 16 hex digits of a hash of $XDG_RUNTIME_DIR, the
// folder of one login session of the user (empty text when unset), so two
// sessions, or two test runs with private runtime folders, never see each
// other's windows. A title too long for the address has no socket: the
// receiver cannot open, and a sender finds no window.
//
// Datagram: u32 dwData, little-endian, then the payload bytes (cbData of
// them, possibly none). At most kMaxCopyDataBytes of payload.
//
// Abstract names carry no permissions, so the receiver asks the kernel for
// each sender's credentials (SO_PASSCRED) and drops every datagram that does
// not come from a process of its own user, as well as datagrams shorter than
// the header or longer than the bound. The sender does not check who holds
// the name; only non-secret messages travel this way.
//
// Both sides are non-blocking: a sender never waits for a busy or stuck
// receiver (a full queue fails the send), and the receiver's descriptor is
// meant for the owner's event loop (a socket notifier or poll).
//
// Threads: a receiver belongs to one thread; sendCopyData from any thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace morva::platform {

constexpr size_t kMaxCopyDataBytes = 64 * 1024;

struct CopyDataMessage {
    uint32_t dwData = 0;
    std::string bytes;
    pid_t senderPid = 0;
};

// The address bytes of the socket for `title` on this process's desktop
// (starting with the NUL of the abstract namespace), or "" when the title
// does not fit.
std::string copyDataSocketName(const std::string& title, uid_t uid);

enum class CopyDataSend {
    kSent,
    kNoWindow,  // nobody holds the name (or the title does not fit)
    kFailed,    // the receiver's queue is full, or the socket failed
};

// Sends one message to the window titled `title` of the calling user.
CopyDataSend sendCopyData(const std::string& title, uint32_t dwData, const void* data, size_t size);

class CopyDataReceiver {
public:
    CopyDataReceiver() = default;
    ~CopyDataReceiver();
    CopyDataReceiver(const CopyDataReceiver&) = delete;
    CopyDataReceiver& operator=(const CopyDataReceiver&) = delete;

    // Binds the name of `title` for the calling user; false when the title
    // does not fit or the name is taken (another window of that title).
    bool open(const std::string& title);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // For the event loop: readable when a datagram waits.
    int descriptor() const { return m_fd; }

    enum class Result {
        kMessage,  // `message` holds one message of the same user
        kRefused,  // one datagram was read and dropped (another user, malformed)
        kNone,     // nothing waiting
    };
    // Reads one datagram without waiting.
    Result receive(CopyDataMessage& message);

private:
    int m_fd = -1;
};

}  // namespace morva::platform
