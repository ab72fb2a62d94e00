/*
 * Runs a delegate's work operations on one thread and, when none of them did anything, sleeps in a
 * libevent loop until a descriptor is ready, a delayed task is due or another thread writes to the
 * eventfd. Each full pass of Run takes immediate work, a poll of the descriptors, delayed work,
 * idle work and then the wait. Callbacks report back through m_processedIoEvents, which sends Run
 * round again before it sleeps. A watch is one libevent event owned by its controller.
 */
#include "brisel-sdk/base/message_loop/message_pump_libevent.h"

#include "brisel-sdk/base/message_loop/time_source.h"
#include "brisel-sdk/common/checks.h"

#include <event2/event.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Lite {

namespace {

void breakLoop(evutil_socket_t, short, void* context) {
    event_base_loopbreak(static_cast<event_base*>(context));
}

}  // namespace

// ---------------------------------------------------------------------------
// FdWatchController

MessagePumpLibevent::FdWatchController::~FdWatchController() {
    if (m_event) StopWatchingFileDescriptor();
    // A notification further up the stack may still hold this controller; the flag lives in that
    // frame, so it can return without reading freed members.
    if (m_destroyedFlag) *m_destroyedFlag = true;
}

bool MessagePumpLibevent::FdWatchController::StopWatchingFileDescriptor() {
    BRISEL_DCHECK(!m_pump || m_pump->runsOnCurrentThread());
    event* ev = m_event;
    m_event = nullptr;
    if (!ev) return true;
    const int rv = event_del(ev);
    event_free(ev);
    m_pump = nullptr;
    // A notice in progress checks m_watcher again before its read half, so clearing it here also
    // suppresses a read that libevent has already reported.
    m_watcher = nullptr;
    return rv == 0;
}

void MessagePumpLibevent::FdWatchController::OnLibeventNotification(evutil_socket_t fd, short flags,
                                                                    void* context) {
    auto* controller = static_cast<FdWatchController*>(context);
    if (controller->m_pump) controller->m_pump->m_processedIoEvents = true;

    // The write notice may close the socket and destroy this controller;
    // the flag tells us so before the read notice touches it.
    bool destroyed = false;
    controller->m_destroyedFlag = &destroyed;
    if ((flags & EV_WRITE) && controller->m_watcher) {
        controller->m_watcher->OnFileCanWriteWithoutBlocking(static_cast<int>(fd));
    }
    if (destroyed) return;
    if ((flags & EV_READ) && controller->m_watcher) {
        controller->m_watcher->OnFileCanReadWithoutBlocking(static_cast<int>(fd));
    }
    if (destroyed) return;
    controller->m_destroyedFlag = nullptr;
}

// ---------------------------------------------------------------------------
// MessagePumpLibevent

MessagePumpLibevent::MessagePumpLibevent() {
    m_base = event_base_new();
    // Without a wake-up descriptor the pump still runs; posted tasks then wait
    // for the next socket event or delayed-work time (and ScheduleWork says so).
    m_wakeupFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_base && m_wakeupFd >= 0) {
        m_wakeupEvent =
            event_new(m_base, m_wakeupFd, EV_READ | EV_PERSIST, &MessagePumpLibevent::OnWakeup, this);
        if (!m_wakeupEvent || event_add(m_wakeupEvent, nullptr) != 0) {
            if (m_wakeupEvent) event_free(m_wakeupEvent);
            m_wakeupEvent = nullptr;
        }
    }
}

MessagePumpLibevent::~MessagePumpLibevent() {
    // The event goes before its descriptor and its base, since it refers to both while it is
    // registered.
    if (m_wakeupEvent) {
        event_del(m_wakeupEvent);
        event_free(m_wakeupEvent);
    }
    if (m_wakeupFd >= 0) close(m_wakeupFd);
    if (m_base) event_base_free(m_base);
}

void MessagePumpLibevent::Run(Delegate* delegate) {
    BRISEL_DCHECK(runsOnCurrentThread());
    event* timer = evtimer_new(m_base, &breakLoop, m_base);

    for (;;) {
        bool didWork = delegate->DoWork();
        if (!m_keepRunning) break;

        // Serve whatever descriptors are ready without waiting, so socket
        // events keep flowing while tasks are pending.
        event_base_loop(m_base, EVLOOP_NONBLOCK);
        // OnWakeup and the watch notifications set this flag, also during the wait that ended the
        // previous pass. A wake-up consumed by the poll above therefore leads back to DoWork
        // before any sleep.
        didWork |= m_processedIoEvents;
        m_processedIoEvents = false;
        if (!m_keepRunning) break;

        didWork |= delegate->DoDelayedWork(&m_delayedWorkTime);
        if (!m_keepRunning) break;
        if (didWork) continue;

        didWork = delegate->DoIdleWork();
        if (!m_keepRunning) break;
        if (didWork) continue;

        if (m_delayedWorkTime == 0) {
            // A ScheduleWork that came after the poll is not lost: the eventfd stays readable
            // until OnWakeup reads it, so this wait returns at once.
            event_base_loop(m_base, EVLOOP_ONCE);
        } else {
            const int64_t delay = m_delayedWorkTime - nowMicros();
            if (delay > 0) {
                timeval timeout;
                // A delay of 2500000 microseconds becomes 2 s and 500000 us; tv_usec has to stay
                // below one million.
                timeout.tv_sec = static_cast<time_t>(delay / 1000000);
                timeout.tv_usec = static_cast<suseconds_t>(delay % 1000000);
                evtimer_add(timer, &timeout);
                event_base_loop(m_base, EVLOOP_ONCE);
                // A descriptor may have ended the wait early; a timer left pending would break a
                // later event loop call.
                evtimer_del(timer);
            } else {
                m_delayedWorkTime = 0;
            }
        }
    }

    // Nested runs share this flag: resetting it lets an outer Run carry on after the inner one
    // quit, and lets Run be entered again.
    m_keepRunning = true;
    event_free(timer);
}

void MessagePumpLibevent::Quit() {
    BRISEL_DCHECK(runsOnCurrentThread());
    m_keepRunning = false;
    ScheduleWork();
}

void MessagePumpLibevent::ScheduleWork() {
    const uint64_t one = 1;
    if (m_wakeupFd < 0 || write(m_wakeupFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        printf("[%s:%d] ERROR:win send fail with error: %d %d\n", __FILE__, __LINE__, errno, m_wakeupFd);
    }
}

void MessagePumpLibevent::ScheduleDelayedWork(int64_t delayedWorkTime) {
    BRISEL_DCHECK(runsOnCurrentThread());
    m_delayedWorkTime = delayedWorkTime;
}

void MessagePumpLibevent::OnWakeup(evutil_socket_t fd, short, void* context) {
    auto* pump = static_cast<MessagePumpLibevent*>(context);
    // One read takes every pending wake-up; the counter is not looked at.
    uint64_t count = 0;
    // The event is persistent and fires as long as the counter is non-zero, so without this read
    // the loop could not block again.
    ssize_t n = read(fd, &count, sizeof(count));
    (void)n;
    pump->m_processedIoEvents = true;
    if (event_base_loopbreak(pump->m_base) != 0) {
        printf("[%s:%d] ERROR:fail to break the event base, when socket:%d\n", __FILE__, __LINE__,
               static_cast<int>(fd));
    }
}

bool MessagePumpLibevent::WatchFileDescriptor(int fd, bool persistent, int mode,
                                              FdWatchController* controller, Watcher* watcher) {
    BRISEL_DCHECK(runsOnCurrentThread());
    short mask = persistent ? EV_PERSIST : 0;
    if (mode & WATCH_READ) mask |= EV_READ;
    if (mode & WATCH_WRITE) mask |= EV_WRITE;

    event* old = controller->m_event;
    controller->m_event = nullptr;
    if (old) {
        // Watching for read and then for write gives EV_READ | EV_WRITE, and EV_PERSIST sticks
        // once set. A one-shot event stays in m_event after it fired, so its directions are merged
        // as well.
        mask |= event_get_events(old) & (EV_READ | EV_WRITE | EV_PERSIST);
        event_del(old);
        const evutil_socket_t oldFd = event_get_fd(old);
        event_free(old);
        if (oldFd != fd) {
            fprintf(stderr, "FDs don't match %d!=%d\n", static_cast<int>(oldFd), fd);
            printf("[%s:%d] ERROR:FDs don't match %d != %u\n", __FILE__, __LINE__, static_cast<int>(oldFd),
                   static_cast<unsigned>(fd));
            controller->m_pump = nullptr;
            controller->m_watcher = nullptr;
            return false;
        }
    }

    event* ev = event_new(m_base, fd, mask, &FdWatchController::OnLibeventNotification, controller);
    if (!ev) {
        controller->m_pump = nullptr;
        controller->m_watcher = nullptr;
        return false;
    }
    if (event_add(ev, nullptr) != 0) {
        event_free(ev);
        controller->m_pump = nullptr;
        controller->m_watcher = nullptr;
        return false;
    }
    controller->m_event = ev;
    controller->m_pump = this;
    // The newest watcher replaces the earlier one and gets the notices for the merged directions
    // too.
    controller->m_watcher = watcher;
    return true;
}

}  // namespace Lite
