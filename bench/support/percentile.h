#pragma once

// The one percentile of the benchmarks and the simulator tests' reports.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench_support {

// The sample at fraction q (0..1) of the sorted samples, by the nearest rank
// (index q * (n - 1), rounded): 0.5 the median, 0.99 the 99th percentile,
// 1 the largest. 0 for no samples. The sample's own type comes back, so
// whole-number samples (ms, us) print as they were taken.
template <typename T>
T percentile(std::vector<T> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const double clamped = std::clamp(q, 0.0, 1.0);
    const size_t i = static_cast<size_t>(clamped * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(i, samples.size() - 1)];
}

}  // namespace bench_support
