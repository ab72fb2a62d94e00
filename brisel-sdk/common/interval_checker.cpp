/*
 * Both forms share one stored time, which moves only on a true, so refused calls never postpone
 * the next.
 */
#include "brisel-sdk/common/interval_checker.h"

#include "brisel-sdk/common/clock.h"

namespace brisel {

bool IntervalChecker::check() { return check(nowMicros() / 1000); }

bool IntervalChecker::check(int64_t nowMs) {
    if (m_lastMs == 0 || nowMs - m_lastMs > m_intervalMs) {
        m_lastMs = nowMs;
        return true;
    }
    return false;
}

}  // namespace brisel
