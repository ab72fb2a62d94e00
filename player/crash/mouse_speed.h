#pragma once

// The pointer speed that a game may change while it runs, kept so that a
// crash can put it back: on X the speed is the pointer acceleration
// (numerator / denominator, applied past a threshold of pixels).
//
// backup() opens a private connection to the X server and keeps it for the
// life of the object; restoreFromCrash() speaks the X protocol on that
// connection's socket itself (ChangePointerControl, then GetPointerControl
// to read the value back), so it is async-signal-safe: no X library call, no
// heap, no locks that another thread could hold.
//
// Threads: backup on the main thread, before any crash; restoreFromCrash on
// the crashing thread, once.

namespace morva::player {

struct PointerControl {
    int numerator = 0;
    int denominator = 0;
    int threshold = 0;
    bool operator==(const PointerControl& other) const {
        return numerator == other.numerator && denominator == other.denominator &&
               threshold == other.threshold;
    }
};

class MouseSpeedBackup {
public:
    MouseSpeedBackup() = default;
    // Closes the private connection; nothing can be restored afterwards.
    ~MouseSpeedBackup();
    MouseSpeedBackup(const MouseSpeedBackup&) = delete;
    MouseSpeedBackup& operator=(const MouseSpeedBackup&) = delete;

    // Reads the speed now in force. False (nothing saved) without an X
    // server; errno then says why.
    bool backup();
    bool saved() const { return m_saved; }
    const PointerControl& savedControl() const { return m_saved ? m_control : kNone; }

    // Sets the saved speed and reads it back; true when it took. Waits at
    // most two seconds for the server's answer.
    bool restoreFromCrash();

private:
    static const PointerControl kNone;
    bool m_saved = false;
    PointerControl m_control;
    void* m_connection = nullptr;  // xcb_connection_t* of the private connection
    int m_socket = -1;             // its socket
};

}  // namespace morva::player
