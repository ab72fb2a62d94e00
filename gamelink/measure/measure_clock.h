#pragma once

// The clock of the measuring components: the current time and waits that a
// stop can cut short. Production reads the client clock through the core
// services seam (gamelink/base/core_services.h) and waits on real condition
// variables; tests hand in a fake whose time and waits move only when the
// test says so (fake_measure_clock.h), so no test waits on wall time. The
// object is handed to each component because the waits, not only the time,
// belong to it.

#include <cstdint>
#include <memory>

namespace cg::client::game {

// A wait for one thread. wake() is latched: a wake that comes while nobody
// waits makes the next waitFor return at once, like an auto-reset event.
class IMeasureWaiter {
public:
    virtual ~IMeasureWaiter() = default;
    // Blocks until `ms` milliseconds have passed on the clock (true) or a
    // wake() arrived (false, the wake consumed).
    virtual bool waitFor(int64_t ms) = 0;
    // Any thread.
    virtual void wake() = 0;
};

class IMeasureClock {
public:
    virtual ~IMeasureClock() = default;
    virtual int64_t nowUs() = 0;
    int64_t nowMs() { return nowUs() / 1000; }
    virtual std::unique_ptr<IMeasureWaiter> newWaiter() = 0;
};

// The client clock; one object for the process, never freed.
IMeasureClock* systemMeasureClock();

}  // namespace cg::client::game
