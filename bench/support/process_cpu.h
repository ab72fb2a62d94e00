#pragma once

// CPU time this process has used so far (user and system, every thread), ms.

#include <sys/resource.h>

#include <cstdint>

namespace bench_support {

inline int64_t processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 +
           (static_cast<int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) / 1000;
}

}  // namespace bench_support
