#include "runtime/process_cores.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "runtime/monotonic_clock.h"

namespace vornix::core {

namespace {

bool openmp_binds_threads() { return omp_get_proc_bind() != omp_proc_bind_false && omp_get_num_places() > 0; }

cpu_set_t openmp_places() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int place = 0; place < omp_get_num_places(); ++place) {
        const int count = omp_get_place_num_procs(place);
        if (count <= 0) continue;
        std::vector<int> ids(static_cast<std::size_t>(count));
        omp_get_place_proc_ids(place, ids.data());
        for (const int id : ids) {
            if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &set);
        }
    }
    return set;
}

constexpr double refresh_seconds = 0.1;
std::atomic<int> cached_cores{0};
std::atomic<double> cached_at{-1.0};

}  // namespace

cpu_set_t process_cpu_set() {
    if (openmp_binds_threads()) {
        try {
            return openmp_places();
        } catch (...) {
            // Out of memory for the place list: the main thread's own set below.
        }
    }
    cpu_set_t set;
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0) {
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < std::min(omp_get_num_procs(), CPU_SETSIZE); ++cpu) CPU_SET(cpu, &set);
    }
    return set;
}

int process_cores() {
    const double now = monotonic_seconds();
    const int cached = cached_cores.load(std::memory_order_relaxed);
    if (cached > 0 && now - cached_at.load(std::memory_order_relaxed) < refresh_seconds) return cached;
    const cpu_set_t set = process_cpu_set();
    const int cores = std::max(1, CPU_COUNT(&set));
    cached_cores.store(cores, std::memory_order_relaxed);
    cached_at.store(now, std::memory_order_relaxed);
    return cores;
}

}  // namespace vornix::core
