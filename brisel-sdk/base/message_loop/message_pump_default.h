#pragma once

#include "brisel-sdk/base/message_loop/message_pump.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Lite {

// Pump that sleeps on a condition variable; used by the callback and logic
// threads, which have no descriptors to watch.
class MessagePumpDefault : public MessagePump {
public:
    MessagePumpDefault() = default;
    ~MessagePumpDefault() override = default;

    void Run(Delegate* delegate) override;
    // Only called from a task on the pump's own thread, so it needs no wake-up.
    void Quit() override;
    void ScheduleWork() override;
    void ScheduleDelayedWork(int64_t delayedWorkTime) override;

private:
    bool m_keepRunning = true;      // pump thread only
    int64_t m_delayedWorkTime = 0;  // microseconds on the loop clock, 0 = none; pump thread only
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;  // guarded by m_mutex
};

}  // namespace Lite
