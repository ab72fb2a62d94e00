#pragma once

#include <cstdint>

namespace Lite {

// A signed interval in microseconds. The greatest value stands for "forever";
// every conversion saturates it to the greatest value of the result type (or
// infinity for the floating-point forms) instead of dividing it.
class TimeDelta {
public:
    constexpr TimeDelta() = default;

    static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
    static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
    static constexpr TimeDelta Max() { return TimeDelta(INT64_MAX); }

    constexpr bool isMax() const { return m_delta == INT64_MAX; }

    int64_t ToInternalValue() const { return m_delta; }
    int ToDays() const;
    int ToHours() const;
    int ToMinutes() const;
    int64_t ToSeconds() const;
    int64_t ToMilliseconds() const;
    int64_t ToMillisecondsRoundedUp() const;
    double ToSecondsF() const;
    double ToMillisecondsF() const;

private:
    constexpr explicit TimeDelta(int64_t us) : m_delta(us) {}

    int64_t m_delta = 0;  // microseconds
};

}  // namespace Lite
