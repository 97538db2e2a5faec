#pragma once
// Seconds on a clock of the kernel's, for the runtime's timed decisions.
#include <time.h>

namespace vornix::core {

inline double clock_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

inline double monotonic_seconds() { return clock_seconds(CLOCK_MONOTONIC); }

}  // namespace vornix::core
