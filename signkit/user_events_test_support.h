#pragma once

// The host's side of the sign-in events, for tests: records every event in
// arrival order and lets a test wait for a number of them.

#include "signkit/user.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <vector>

namespace cg::client::user::testing {

struct UserEvent {
    int kind;
    int code;
    int subCode;
    bool operator==(const UserEvent& other) const {
        return kind == other.kind && code == other.code && subCode == other.subCode;
    }
};

inline std::ostream& operator<<(std::ostream& out, const UserEvent& event) {
    return out << "(" << event.kind << ", " << event.code << ", " << event.subCode << ")";
}

class EventRecorder : public IUserCallback {
public:
    void onUserEvent(int kind, int code, int subCode, const void* data, int size) override {
        std::free(const_cast<void*>(data));  // the receiver owns a block
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.push_back({kind, code, subCode});
        }
        m_changed.notify_all();
    }

    std::vector<UserEvent> events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    // Waits until at least count events arrived; false after limitMs.
    bool waitFor(size_t count, int limitMs = 30000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                                  [&] { return m_events.size() >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<UserEvent> m_events;
};

}  // namespace cg::client::user::testing
