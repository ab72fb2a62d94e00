#pragma once

#include "brisel-sdk/base/message_loop/message_pump.h"

#include <cstdint>
#include <thread>

struct event;
struct event_base;

namespace Lite {

// Pump of the input/output thread: it sleeps inside a libevent event loop, so
// readiness of a watched descriptor wakes it as well as a posted task. Sockets
// register their descriptors with WatchFileDescriptor.
//
// Cross-thread wake-up: ScheduleWork writes to an eventfd that the event loop
// watches; the write needs no lock and wakes a loop blocked in epoll.
//
// Threads: everything except ScheduleWork belongs to the pump's own thread,
// including the FdWatchController operations.
class MessagePumpLibevent : public MessagePump {
public:
    // Implemented by the sockets' read and write watchers.
    class Watcher {
    public:
        virtual void OnFileCanReadWithoutBlocking(int fd) = 0;
        virtual void OnFileCanWriteWithoutBlocking(int fd) = 0;
        virtual ~Watcher() = default;
    };

    enum Mode { WATCH_READ = 1, WATCH_WRITE = 2, WATCH_READ_WRITE = 3 };

    // One watched descriptor and direction; owned by the socket. Destroying
    // it stops the watch, also from inside one of its own notifications.
    class FdWatchController {
    public:
        FdWatchController() = default;
        ~FdWatchController();
        FdWatchController(const FdWatchController&) = delete;
        FdWatchController& operator=(const FdWatchController&) = delete;

        // True at once when not watching; otherwise true when libevent
        // accepted the removal. The controller watches nothing afterwards.
        bool StopWatchingFileDescriptor();
        bool isWatching() const { return m_event != nullptr; }

    private:
        friend class MessagePumpLibevent;
        static void OnLibeventNotification(int fd, short flags, void* context);

        event* m_event = nullptr;               // owned while watching
        MessagePumpLibevent* m_pump = nullptr;  // pump holding the watch; null when not watching
        Watcher* m_watcher = nullptr;           // not owned; null when not watching
        bool* m_destroyedFlag = nullptr;        // set while a notification is being delivered
    };

    MessagePumpLibevent();
    ~MessagePumpLibevent() override;
    MessagePumpLibevent(const MessagePumpLibevent&) = delete;
    MessagePumpLibevent& operator=(const MessagePumpLibevent&) = delete;

    void Run(Delegate* delegate) override;
    // Also wakes a blocked event loop so that Run returns.
    void Quit() override;
    void ScheduleWork() override;
    void ScheduleDelayedWork(int64_t delayedWorkTime) override;

    // Watches fd for the directions in mode (WATCH_*). Watching again through
    // the same controller widens the interest to the union of both masks; a
    // controller that watches another descriptor is refused (false, and it
    // then watches nothing). persistent keeps the watch after each notice.
    bool WatchFileDescriptor(int fd, bool persistent, int mode, FdWatchController* controller,
                             Watcher* watcher);

    // The pump's libevent base, for code that needs libevent directly; use it
    // on the pump's thread only.
    event_base* eventBase() const { return m_base; }

    // True on the thread that made the pump, which is the one that runs it.
    bool runsOnCurrentThread() const { return std::this_thread::get_id() == m_ownerThread; }

private:
    static void OnWakeup(int fd, short flags, void* context);

    bool m_keepRunning = true;
    bool m_processedIoEvents = false;  // set by every watcher notice and by the wake-up
    int64_t m_delayedWorkTime = 0;     // microseconds on the loop clock, 0 = none
    event_base* m_base = nullptr;
    int m_wakeupFd = -1;             // eventfd; -1 when it could not be made
    event* m_wakeupEvent = nullptr;  // persistent read event on m_wakeupFd
    const std::thread::id m_ownerThread = std::this_thread::get_id();
};

}  // namespace Lite
