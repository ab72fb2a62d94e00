#pragma once

// Messages to a window found by its title (what WM_COPYDATA is on the
// Windows desktop): a window that takes such messages binds a UNIX datagram
// socket named after its title in the user's private message folder; a
// sender sends one datagram to that name.
//
// Message folder: "<base>/morva-copydata-<uid>", <base> being
// $XDG_RUNTIME_DIR (the folder of one login session) when it is an absolute
// path, else $TMPDIR when absolute, else "/tmp". A window makes the folder
// with mode 0700 when it is missing; either side uses it only while it is a
// real folder (not a symbolic link) owned by the user with mode 0700, and
// narrows the user's own folder to 0700 when others could read or enter it
// but not write it. A folder that another user made first, a link or one
// that others could write is refused: no window opens there and nothing is
// sent there. So only processes of the
// user (and root) can bind a title's name or reach it, and two sessions
// with their own runtime folders never see each other's windows.
//
// In the folder, the window of a title is the socket "<name>.sock" beside
// its lock file "<name>.lock", <name> being the title's UTF-8 bytes with
// "/", "%", control bytes and a leading "." written as "%XX". An open window
// holds an exclusive flock on its lock file: the holder of the lock owns the
// name, so a socket left behind by a holder that died is replaced by the
// next one, and two windows of one title never both open. A title whose
// name is empty or longer than kMaxCopyDataNameBytes has no window: the
// receiver cannot open, and a sender finds no window.
//
// The folder is checked through its own descriptor and reached through it
// ("/proc/self/fd/<n>/<name>.sock"), so a folder swapped after the check is
// never used, however long <base> is.
//
// Datagram: u32 dwData, little-endian, then the payload bytes (cbData of
// them, possibly none). At most kMaxCopyDataBytes of payload.
//
// Root can still reach any folder, so the receiver also asks the kernel for
// each sender's credentials (SO_PASSCRED) and drops every datagram that does
// not come from a process of its own user, as well as datagrams shorter than
// the header or longer than the bound.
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
// The longest name (the title once escaped) that has a window.
constexpr size_t kMaxCopyDataNameBytes = 72;

struct CopyDataMessage {
    uint32_t dwData = 0;
    std::string bytes;
    pid_t senderPid = 0;
};

// The message folder of the calling user (see above), whether or not it exists.
std::string copyDataFolder();
// The path of the socket of `title` in that folder, or "" when the title has
// no window. For tools and tests that look at the socket itself.
std::string copyDataSocketPath(const std::string& title);

enum class CopyDataSend {
    kSent,
    kNoWindow,  // nobody holds the name (or the title has no window)
    kFailed,    // the receiver's queue is full, the folder is refused, or the socket failed
};

// Sends one message to the window titled `title` of the calling user. On
// kFailed, `failure` (when given) gets one line for the caller's log saying
// why (the refused folder and what is wrong with it, a full queue); else it
// is emptied.
CopyDataSend sendCopyData(const std::string& title, uint32_t dwData, const void* data, size_t size,
                          std::string* failure = nullptr);

class CopyDataReceiver {
public:
    CopyDataReceiver() = default;
    ~CopyDataReceiver();
    CopyDataReceiver(const CopyDataReceiver&) = delete;
    CopyDataReceiver& operator=(const CopyDataReceiver&) = delete;

    // Binds the name of `title` for the calling user; false when the title
    // has no window, the folder is refused or the name is taken (another
    // window of that title).
    bool open(const std::string& title);
    // Why the last open failed, as one line for the owner's log (the
    // refused folder and what is wrong with it: another user's, a link, not
    // a folder, wider rights; the name taken; ...); "" after a success.
    const std::string& failure() const { return m_failure; }
    // The last open failed only because another window holds the name.
    bool nameTaken() const { return m_nameTaken; }
    // Gives the name up (a child made by fork that closes its copy leaves
    // the parent's name alone).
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
    int m_folderFd = -1;
    int m_lockFd = -1;  // holds the flock that owns the name
    pid_t m_owner = 0;  // the process that opened
    std::string m_name;
    std::string m_failure;
    bool m_nameTaken = false;
};

}  // namespace morva::platform
