#pragma once

// A critical section (recursive: the owning thread may enter again) and the
// scoped lock that enters it on construction and leaves it on destruction
// unless Unlock left it already.

#include <mutex>

namespace corekit {

class CCGAutoCriticalSection {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

template <class T = CCGAutoCriticalSection>
class CCGCritSecLock {
public:
    explicit CCGCritSecLock(T& section) : m_section(section) { m_section.Lock(); }
    ~CCGCritSecLock() { Unlock(); }
    CCGCritSecLock(const CCGCritSecLock&) = delete;
    CCGCritSecLock& operator=(const CCGCritSecLock&) = delete;

    void Unlock() {
        if (m_locked) {
            m_locked = false;
            m_section.Unlock();
        }
    }

private:
    T& m_section;
    bool m_locked = true;
};

}  // namespace corekit
