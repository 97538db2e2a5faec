#pragma once
// The cores other processes keep busy, so that the engine's teams leave them
// to those processes and no worker of ours waits for a core behind another
// program. Measured from the per-core lines of /proc/stat over the last tenth
// of a second, less this process's own CPU time.
#include <sched.h>

namespace vornix::core {

// Busy seconds (user nice system irq softirq steal, in clock ticks of
// `ticks_per_second`) summed over the cores of `cores`, from the per-core
// lines of a /proc/stat text at `path`. Lines it does not understand are
// skipped; negative when the file cannot be read.
double busy_core_seconds(const char* path, const cpu_set_t& cores, long ticks_per_second);

// The cores other processes kept busy in the latest sample (a whole number,
// rounded down from the measured share, so a stray daemon reserves nothing).
// Refreshed at most every tenth of a second by whichever caller finds the
// sample stale; the others keep the last value instead of waiting for the file.
int cores_busy_elsewhere();

}  // namespace vornix::core
