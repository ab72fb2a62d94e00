/*
 * Turns running processor-time counters into percents by remembering the readings of the previous
 * call. The two samplers keep separate previous values, so calling one doesn't shift the other's
 * interval. Only the process figure needs the clock; the system figure is a ratio of counters.
 */
#include "gamelink/measure/cpu_usage.h"

#include "platform/procstat/proc_stat.h"

namespace cg::client::game {

CpuUsage::CpuUsage(morva::platform::FileTree files, std::string pid, IMeasureClock* clock)
    : m_files(std::move(files)),
      m_pid(std::move(pid)),
      m_clock(clock),
      m_ticksPerSecond(morva::platform::ticksPerSecond()) {}

int CpuUsage::processUsage() {
    const int64_t now = m_clock->nowUs();
    const auto times = morva::platform::readProcessCpuTimes(m_files, m_pid);
    if (!times) return 0;
    const int processors = morva::platform::readProcessorCount(m_files).value_or(1);
    const int64_t ticks = static_cast<int64_t>(times->userTicks + times->kernelTicks);
    // 250 ticks at 100 per second on 4 processors give 2,500,000 / 4 = 625,000 us.
    const int64_t t = ticks * 1'000'000 / m_ticksPerSecond / processors;
    // A stored wall time of 0 marks that there is no earlier reading.
    if (m_prevWallUs == 0) {
        m_prevWallUs = now;
        m_prevProcessUs = t;
        return 0;
    }
    if (now == m_prevWallUs) return 0;
    const int64_t percent = (t - m_prevProcessUs) * 100 / (now - m_prevWallUs);
    m_prevWallUs = now;
    m_prevProcessUs = t;
    return static_cast<int>(percent);
}

int CpuUsage::systemUsage() {
    const auto times = morva::platform::readSystemCpuTimes(m_files);
    if (!times) return 0;
    const int64_t total = static_cast<int64_t>(times->kernelTicks - m_prevKernel) +
                          static_cast<int64_t>(times->userTicks - m_prevUser);
    const int64_t idle = static_cast<int64_t>(times->idleTicks - m_prevIdle);
    // Stored before the check of total, so the next interval starts here even when this call
    // answers 0.
    m_prevIdle = times->idleTicks;
    m_prevKernel = times->kernelTicks;
    m_prevUser = times->userTicks;
    if (total <= 0) return 0;
    return static_cast<int>((total - idle) * 100 / total);
}

}  // namespace cg::client::game
