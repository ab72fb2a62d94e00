#pragma once

// The host's side of the sign-in events, for tests: records every event in
// arrival order and lets a test wait for a number of them, and tells when
// the thread an event came on has ended.

#include "signkit/user.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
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

// Set once the thread that armed it has ended, its thread-local objects
// included. The last of them takes endMs to go, so a thread merely left to
// end on its own is still there when the marker is read within that time,
// while one that was joined has ended by then.
class ThreadEndMarker {
public:
    explicit ThreadEndMarker(int endMs) : m_endMs(endMs) {}

    // From the thread to watch; once per thread.
    void arm() {
        thread_local Watch watch;
        watch.ended = m_ended;
        watch.endMs = m_endMs;
    }
    bool ended() const { return m_ended->load(); }

private:
    struct Watch {
        std::shared_ptr<std::atomic<bool>> ended;  // shared: the thread may outlive the marker
        int endMs = 0;
        ~Watch() {
            if (!ended) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(endMs));
            ended->store(true);
        }
    };
    const int m_endMs;
    std::shared_ptr<std::atomic<bool>> m_ended = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace cg::client::user::testing
