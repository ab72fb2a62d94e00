#pragma once

// Base of a process-wide object built on first use:
//
//     class Foo : public corekit::CSingleton<Foo> {
//         friend class corekit::CSingleton<Foo>;
//     protected:
//         Foo();
//     };
//     Foo* foo = Foo::instance();
//
// A state word holds 0 (none), 1 (being built) or the object's address. The
// caller that moves it from 0 to 1 builds the object (a function-local
// static, destroyed at process exit) and publishes its address; every other
// caller yields until the word is no longer 1. Safe from any thread.

#include <atomic>
#include <cstdint>
#include <thread>

namespace corekit {

template <class T>
class CSingleton {
public:
    static T* instance() {
        uintptr_t word = s_state.load(std::memory_order_acquire);
        if (word > 1) return reinterpret_cast<T*>(word);
        uintptr_t expected = 0;
        if (s_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            static T object;
            s_state.exchange(reinterpret_cast<uintptr_t>(&object), std::memory_order_acq_rel);
            return &object;
        }
        while ((word = s_state.load(std::memory_order_acquire)) == 1) std::this_thread::yield();
        return reinterpret_cast<T*>(word);
    }
    static T* GetInstance() { return instance(); }

    virtual ~CSingleton() = default;

protected:
    CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

private:
    static std::atomic<uintptr_t> s_state;
};

template <class T>
std::atomic<uintptr_t> CSingleton<T>::s_state{0};

}  // namespace corekit
