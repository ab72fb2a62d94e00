#pragma once

// The clock and timers of the maintenance notices, behind one seam so that
// the notices can be driven on virtual time.
//
// The system clock reads time_ms (the client clock: steady counter plus the
// server time base, ms) and makes precise QTimers, which fire on the thread
// that made them (the main thread) through its event loop. A timer's
// callback runs on that thread; stop() after the timer fired but before the
// callback ran keeps the callback from running.

#include <cstdint>
#include <functional>
#include <memory>

class IMaintainTimer {
public:
    virtual ~IMaintainTimer() = default;
    virtual void setSingleShot(bool singleShot) = 0;
    // Milliseconds, 0 to INT32_MAX; takes effect at the next start.
    virtual void setInterval(int ms) = 0;
    // Starts, or restarts, the timer with its interval from now.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Called at each timeout; replaces an earlier callback, empty removes it.
    virtual void setCallback(std::function<void()> callback) = 0;
};

class IMaintainClock {
public:
    virtual ~IMaintainClock() = default;
    // Milliseconds on the time_ms scale.
    virtual int64_t nowMs() = 0;
    virtual std::unique_ptr<IMaintainTimer> createTimer() = 0;
};

// The process clock: time_ms and Qt::PreciseTimer QTimers. Never null; not
// to be deleted.
IMaintainClock* systemMaintainClock();
