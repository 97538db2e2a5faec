#include "runtime/thread_budget.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <Eigen/Core>

#include "runtime/fork_registry.h"

namespace vornix::core {

namespace {

// Threads held by the teams in flight, the callers included.
std::atomic<int> threads_in_use{0};
// Fit and predict calls in flight (CallInFlight).
std::atomic<int> calls_in_flight{0};

// A forked child's leases are one thread (available_threads). Eigen's own
// products ask its count whether to go parallel; 1 keeps them on the calling
// thread without touching OpenMP.
void one_thread_in_child() { Eigen::setNbThreads(1); }

constexpr ForkHooks budget_fork_hooks{nullptr, nullptr, one_thread_in_child};

// Added at load, before any thread of the process can fork.
[[maybe_unused]] const bool budget_hooked = (add_fork_hooks(budget_fork_hooks), true);

int affinity_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return omp_get_num_procs();
    return std::max(1, CPU_COUNT(&set));
}

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Busy seconds, summed over the cores this process may run on, from the
// per-core lines of /proc/stat (user nice system idle iowait irq softirq steal,
// in clock ticks). Negative when the file cannot be read.
double busy_core_seconds() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1.0;
    std::FILE* stat = std::fopen("/proc/stat", "re");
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
        if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) busy_ticks += user + nice + system + irq + softirq + steal;
    }
    std::fclose(stat);
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    return static_cast<double>(busy_ticks) / static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
}

// The estimate of other processes' load, refreshed at most every sample_period
// by whichever caller finds it stale; the others keep the last value instead of
// waiting for the file.
class LoadSampler {
public:
    int busy_elsewhere() {
        const double now = seconds(CLOCK_MONOTONIC);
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
        const double busy = busy_core_seconds();
        const double ours = seconds(CLOCK_PROCESS_CPUTIME_ID);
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

// libgomp keeps a calling thread's workers between parallel regions, but a
// team smaller than the one before ends the workers it leaves out, and the
// next larger team creates them again. A fit whose passes alternated between
// teams of 4 and 15 threads created some 11,000 threads on a 15-core machine
// and trained at a third of its rate. So a lease taken soon after the calling
// thread's last team ended asks for at least that team's size: its workers are
// still there, and a pass that wanted fewer shares its ranges or tiles among
// them. After a pause the thread's teams follow what its passes want again,
// so a thread that predicted a large batch does not fit a small model on a
// team over every core.
struct LastTeam {
    int threads = 1;
    double ended = 0.0;
};
thread_local LastTeam last_team;
// Far longer than the gaps between the passes of one mini-batch.
constexpr double team_kept_seconds = 0.05;

// A call that ended within this time keeps its thread's workers
// (CallInFlight). Creating 14 workers again took 0.7-0.9 ms on a 15-core EPYC
// when the call came straight after, but 30-40 ms after a pause of 20 ms:
// 20 ms fits with such pauses between them ran at a third of their rate when
// each let its workers go. A call this long loses at most a few per cent.
constexpr double workers_kept_within_seconds = 1.0;

// The thread that started the latest call, and when a call last came from a
// thread other than the one before it. (pthread_self, not a thread_local:
// the first use of this module's thread-local storage on a thread allocates
// it, and a refused allocation there ends the process.)
std::atomic<pthread_t> latest_caller{};
std::atomic<bool> any_caller{false};
std::atomic<double> caller_changed{-1.0};
constexpr double several_callers_seconds = 0.1;

LoadSampler& load_sampler() {
    static LoadSampler sampler;
    return sampler;
}

}  // namespace

int cores_busy_elsewhere() { return load_sampler().busy_elsewhere(); }

int machine_cores() {
    static const int cores = affinity_cores();
    return cores;
}

int available_threads() {
    // OpenMP's team does not survive fork: a forked child runs every pass on
    // its calling thread.
    if (in_forked_child()) return 1;
    const int openmp = omp_get_max_threads();
    if (openmp <= 1) return 1;
    return std::max(1, std::min(openmp, machine_cores() - cores_busy_elsewhere()));
}

ThreadLease::ThreadLease(int wanted) {
    if (wanted > 1 && last_team.threads > wanted &&
        seconds(CLOCK_MONOTONIC) - last_team.ended < team_kept_seconds)
        wanted = last_team.threads;
    const int room = available_threads();
    const int share = room / std::max(1, calls_in_flight.load(std::memory_order_relaxed));
    const int limit = std::max(1, std::min(wanted, share));
    int in_use = threads_in_use.load(std::memory_order_relaxed);
    int granted = 1;
    do {
        granted = std::max(1, std::min(limit, room - in_use));
    } while (!threads_in_use.compare_exchange_weak(in_use, in_use + granted, std::memory_order_relaxed));
    threads_ = granted;
}

CallInFlight::CallInFlight() : started_(seconds(CLOCK_MONOTONIC)) {
    calls_in_flight.fetch_add(1, std::memory_order_relaxed);
    const pthread_t me = pthread_self();
    const pthread_t before = latest_caller.exchange(me, std::memory_order_relaxed);
    if (any_caller.exchange(true, std::memory_order_relaxed) && !pthread_equal(before, me))
        caller_changed.store(started_, std::memory_order_relaxed);
}

bool several_callers_recently() {
    const double changed = caller_changed.load(std::memory_order_relaxed);
    return changed >= 0.0 && seconds(CLOCK_MONOTONIC) - changed < several_callers_seconds;
}

CallInFlight::~CallInFlight() {
    calls_in_flight.fetch_sub(1, std::memory_order_relaxed);
    // Workers of a forked child's calling thread were never created in it:
    // libgomp would wait for them forever.
    if (last_team.threads <= 1 || in_forked_child()) return;
    if (seconds(CLOCK_MONOTONIC) - started_ >= workers_kept_within_seconds) {
        omp_pause_resource_all(omp_pause_soft);
        last_team = {};
    }
}

ThreadLease::~ThreadLease() {
    threads_in_use.fetch_sub(threads_, std::memory_order_relaxed);
    if (threads_ > 1) last_team = {threads_, seconds(CLOCK_MONOTONIC)};
}

}  // namespace vornix::core
