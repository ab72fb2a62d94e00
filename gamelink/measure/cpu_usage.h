#pragma once

// CPU use of this process and of the whole machine as integer percents,
// each measured since the previous call of the same sampler.
//
// processUsage: the process's user + kernel time divided by the processor
// count, over the wall time since the previous call, so 100 means every
// processor was busy with this process. The first call stores its readings
// and answers 0; a call at the same wall time as the previous one answers 0
// and stores nothing; a failed /proc read answers 0 and stores nothing.
//
// systemUsage: busy share of the machine's processor time since the
// previous call ((kernel + user - idle) / (kernel + user)); the previous
// times start at 0, so the first answer is the share since boot.
//
// Threads: one caller at a time (the performance provider's update thread).

#include <cstdint>
#include <string>

#include "gamelink/measure/measure_clock.h"
#include "platform/sysfs/file_tree.h"

namespace cg::client::game {

class CpuUsage {
public:
    // `files` is the system root (fixture folders in tests), `pid` the
    // process folder under proc/; the clock is not owned.
    CpuUsage(morva::platform::FileTree files, std::string pid, IMeasureClock* clock);

    int processUsage();
    int systemUsage();

private:
    morva::platform::FileTree m_files;
    std::string m_pid;
    IMeasureClock* m_clock;
    int64_t m_ticksPerSecond;
    int64_t m_prevWallUs = 0;
    int64_t m_prevProcessUs = 0;  // process time / processors
    uint64_t m_prevIdle = 0, m_prevKernel = 0, m_prevUser = 0;
};

}  // namespace cg::client::game
