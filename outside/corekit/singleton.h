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
// caller that moves it from 0 to 1 builds the object and publishes its
// address; every other caller yields until the word is no longer 1. Safe
// from any thread. T's constructor must not ask for its own instance.
//
// Lifetime: kDestroyedAtExit keeps the object in a function-local static,
// destroyed at process exit after main returns. kLeaked builds it on the
// heap and never destroys it, for objects that threads still running at
// exit (detached workers, pollers) may use: a destroyed object under such a
// thread is a use after free. A leaked object stays reachable through the
// static pointer, so leak checkers do not count it.

#include <atomic>
#include <cstdint>
#include <thread>

namespace corekit {

enum class SingletonLifetime { kDestroyedAtExit, kLeaked };

template <class T, SingletonLifetime kLifetime = SingletonLifetime::kDestroyedAtExit>
class CSingleton {
public:
    static T* instance() {
        uintptr_t word = s_state.load(std::memory_order_acquire);
        if (word > 1) return reinterpret_cast<T*>(word);
        uintptr_t expected = 0;
        if (s_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            T* object = build();
            s_state.exchange(reinterpret_cast<uintptr_t>(object), std::memory_order_acq_rel);
            return object;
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
    static T* build() {
        if constexpr (kLifetime == SingletonLifetime::kLeaked) {
            static T* object = new T;
            return object;
        } else {
            static T object;
            return &object;
        }
    }

    static std::atomic<uintptr_t> s_state;
};

template <class T, SingletonLifetime kLifetime>
std::atomic<uintptr_t> CSingleton<T, kLifetime>::s_state{0};

}  // namespace corekit
