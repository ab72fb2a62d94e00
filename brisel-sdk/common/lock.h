#pragma once

#include <mutex>

namespace brisel {

// A re-entrant lock: the owning thread may take it again (and must leave it
// as often). Usable with std::lock_guard.
class Lock {
public:
    Lock() = default;
    ~Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

}  // namespace brisel
