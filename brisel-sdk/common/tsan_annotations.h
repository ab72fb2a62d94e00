#pragma once

// Hand-offs that ThreadSanitizer cannot see, stated where they happen.
//
// Qt 5 is not built with ThreadSanitizer and its locks are futexes: when a
// queued or blocking queued call carries data from one thread to another,
// the tool sees the writes on one side and the reads on the other with
// nothing between them. Rather than silence every frame under Qt's event
// delivery (which would also hide a real race inside one of our slots),
// the two ends of such a hand-off name one address:
//
//   BRISEL_TSAN_RELEASE(&token)  on the sending side, after its last write
//                                and before it posts or emits;
//   BRISEL_TSAN_ACQUIRE(&token)  on the receiving side, before its first read.
//
// Only the order the hand-off itself guarantees may be stated this way.
// Outside ThreadSanitizer builds both are empty.

#if defined(__SANITIZE_THREAD__)
#define BRISEL_TSAN_ENABLED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRISEL_TSAN_ENABLED 1
#endif
#endif

#if defined(BRISEL_TSAN_ENABLED)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define BRISEL_TSAN_ACQUIRE(addr) __tsan_acquire(const_cast<void*>(static_cast<const volatile void*>(addr)))
#define BRISEL_TSAN_RELEASE(addr) __tsan_release(const_cast<void*>(static_cast<const volatile void*>(addr)))
#else
#define BRISEL_TSAN_ACQUIRE(addr) static_cast<void>(addr)
#define BRISEL_TSAN_RELEASE(addr) static_cast<void>(addr)
#endif
