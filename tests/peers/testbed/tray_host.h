#pragma once

// A minimal system-tray manager for a display that has none (a private
// Xvfb, a bare X server): it owns the _NET_SYSTEM_TRAY_S<n> selection of
// the default screen, announces itself to the root with a MANAGER message,
// and docks every icon that asks (SYSTEM_TRAY_REQUEST_DOCK) into a small
// panel at the top right of the screen (kept above the application
// windows), one cell per icon, telling the icon with XEMBED_EMBEDDED_NOTIFY,
// on which the icon maps itself.
//
// Nothing more of the tray protocols: no balloon messages, no icon visual
// (icons take the default one), no orientation changes.
//
// Bounds: at most kMaxIcons icons; later requests are left undocked.
//
// Threads: start() and stop() on one thread; the host answers on a thread
// of its own with its own X connection.

#include <atomic>
#include <string>
#include <thread>

namespace testbed {

class TrayHost {
public:
    static constexpr int kMaxIcons = 8;
    static constexpr int kCellPixels = 24;

    explicit TrayHost(std::string display) : m_display(std::move(display)) {}
    ~TrayHost() { stop(); }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Takes the selection and starts answering; false with the reason in
    // `why` (no display, or another manager owns the selection).
    bool start(std::string& why);
    // Gives up the selection and closes the connection; safe to call twice.
    void stop();
    // Icons docked so far.
    int docked() const { return m_docked.load(); }

private:
    void run(void* display, unsigned long panel);

    const std::string m_display;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_docked{0};
};

// Whether some tray manager owns the selection of the display's default
// screen; false when the display cannot be opened.
bool trayManagerPresent(const std::string& display);

}  // namespace testbed
