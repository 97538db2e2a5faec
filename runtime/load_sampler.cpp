#include "runtime/load_sampler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/monotonic_clock.h"
#include "runtime/process_cores.h"

namespace vornix::core {

double busy_core_seconds(const char* path, const cpu_set_t& cores, long ticks_per_second) {
    std::FILE* stat = std::fopen(path, "re");
    if (!stat) return -1.0;
    char line[512];
    unsigned long long busy_ticks = 0;
    while (std::fgets(line, sizeof(line), stat)) {
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                        &iowait, &irq, &softirq, &steal) < 5)
            continue;
        if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &cores)) {
            busy_ticks += user + nice + system + irq + softirq + steal;
        }
    }
    std::fclose(stat);
    return static_cast<double>(busy_ticks) / static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
}

namespace {

class LoadSampler {
public:
    int busy_elsewhere() {
        const double now = monotonic_seconds();
        if (now - last_wall_.load(std::memory_order_relaxed) >= sample_period) {
            std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
            if (lock.owns_lock() && now - last_wall_.load(std::memory_order_relaxed) >= sample_period) sample(now);
        }
        return busy_elsewhere_.load(std::memory_order_relaxed);
    }

private:
    // Long enough that the tick-granular counters (10 ms) resolve a core's
    // share, short enough to follow a job that starts or stops.
    static constexpr double sample_period = 0.1;
    // A process that used fewer than this many cores' worth of time is noise.
    static constexpr double busy_share = 0.6;

    void sample(double now) {
        static const long ticks_per_second = sysconf(_SC_CLK_TCK);
        const double busy = busy_core_seconds("/proc/stat", process_cpu_set(), ticks_per_second);
        const double ours = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        if (busy >= 0.0 && last_busy_ >= 0.0) {
            const double wall = now - last_wall_.load(std::memory_order_relaxed);
            const double others = (busy - last_busy_ - (ours - last_ours_)) / wall;
            busy_elsewhere_.store(std::max(0, static_cast<int>(others + (1.0 - busy_share))),
                                  std::memory_order_relaxed);
        }
        last_busy_ = busy;
        last_ours_ = ours;
        last_wall_.store(now, std::memory_order_relaxed);
    }

    std::mutex mutex_;
    std::atomic<double> last_wall_{-1.0};
    std::atomic<int> busy_elsewhere_{0};
    double last_busy_ = -1.0;
    double last_ours_ = 0.0;
};

LoadSampler& load_sampler() {
    static LoadSampler sampler;
    return sampler;
}

}  // namespace

int cores_busy_elsewhere() { return load_sampler().busy_elsewhere(); }

}  // namespace vornix::core
