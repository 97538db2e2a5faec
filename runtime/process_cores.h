#pragma once
// The cores this process may run on, as they are now.
//
// They are the process's, not the asking thread's: a helper thread pinned to
// one core that made the first call held every later fit of the unpinned
// main thread to one thread. The process's set is its main thread's (a
// `taskset -a -p`, a cpuset cgroup and os.sched_setaffinity from the main
// thread all change it), except when OpenMP binds its threads to places
// (OMP_PROC_BIND, OMP_PLACES, GOMP_CPU_AFFINITY): it has then bound the main
// thread to a single place as it loaded, and the set is the union of the
// places. Read again at most every tenth of a second, so that a set that
// shrinks or grows under a running process is followed within one epoch.
#include <sched.h>

namespace vornix::core {

cpu_set_t process_cpu_set();

// CPU_COUNT of process_cpu_set(), at least 1.
int process_cores();

}  // namespace vornix::core
