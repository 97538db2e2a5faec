#include "runtime/thread_lease.h"

#include <omp.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "runtime/call_tracking.h"
#include "runtime/fork_registry.h"
#include "runtime/load_sampler.h"
#include "runtime/monotonic_clock.h"
#include "runtime/process_cores.h"

namespace vornix::core {

namespace {

// Threads held by the teams in flight, the callers included.
std::atomic<int> threads_in_use{0};

// A forked child's leases are one thread (available_threads). Eigen's own
// products ask its count whether to go parallel; 1 keeps them on the calling
// thread without touching OpenMP.
void one_thread_in_child() { Eigen::setNbThreads(1); }

constexpr ForkHooks budget_fork_hooks{nullptr, nullptr, one_thread_in_child};

// Added at load, before any thread of the process can fork.
[[maybe_unused]] const bool budget_hooked = (add_fork_hooks(budget_fork_hooks), true);

// libgomp keeps a calling thread's workers between parallel regions, but a
// team smaller than the one before ends the workers it leaves out, and the
// next larger team creates them again: a fit whose passes alternated between
// two team sizes created thousands of threads and trained far slower
// (benchmarks/NOTES.md). So a lease taken soon after the calling
// thread's last team ended asks for at least that team's size: its workers are
// still there, and a pass that wanted fewer shares its ranges or tiles among
// them. After a pause the thread's teams follow what its passes want again,
// so a thread that predicted a large batch does not fit a small model on a
// team over every core.
constexpr double team_kept_seconds = 0.05;

// The last team of each thread that opens teams, keyed by pthread_self. A
// record whose team ended longer ago than this may be taken by another
// thread (its own may have ended); a thread that finds no record runs as one
// that has none: its teams grow as they do after a pause.
constexpr double record_kept_seconds = 1.0;

struct TeamRecord {
    std::atomic<std::uintptr_t> owner{0};
    std::atomic<int> threads{1};
    std::atomic<double> ended{0.0};
};
constexpr std::size_t record_count = 64;
constexpr std::size_t record_probes = 8;
std::array<TeamRecord, record_count> team_records;

std::uintptr_t this_thread() { return static_cast<std::uintptr_t>(pthread_self()); }

// The calling thread's record, or null; with `claim`, a free or stale one is
// taken for it when it has none.
TeamRecord* team_record(bool claim) {
    const std::uintptr_t me = this_thread();
    // pthread_t is the address of the thread's control block, aligned to a
    // page: its low bits are all zero, so they are mixed in from above.
    const std::size_t home = static_cast<std::size_t>((me * 0x9E3779B97F4A7C15ull) >> 58) % record_count;
    for (std::size_t k = 0; k < record_probes; ++k) {
        TeamRecord& record = team_records[(home + k) % record_count];
        if (record.owner.load(std::memory_order_relaxed) == me) return &record;
    }
    if (!claim) return nullptr;
    const double now = monotonic_seconds();
    for (std::size_t k = 0; k < record_probes; ++k) {
        TeamRecord& record = team_records[(home + k) % record_count];
        std::uintptr_t owner = record.owner.load(std::memory_order_relaxed);
        if (owner != 0 && now - record.ended.load(std::memory_order_relaxed) < record_kept_seconds) continue;
        if (record.owner.compare_exchange_strong(owner, me, std::memory_order_relaxed)) {
            record.threads.store(1, std::memory_order_relaxed);
            return &record;
        }
    }
    return nullptr;
}

struct StartGate {
    sem_t released;
};

void* wait_for_release(void* gate) {
    while (sem_wait(&static_cast<StartGate*>(gate)->released) != 0) {
    }
    return nullptr;
}

}  // namespace

int startable_threads(int workers) {
    if (workers <= 0) return 0;
    StartGate gate{};
    if (sem_init(&gate.released, 0, 0) != 0) return 0;
    std::vector<pthread_t> started;
    try {
        started.reserve(static_cast<std::size_t>(workers));
    } catch (...) {
        sem_destroy(&gate.released);
        return 0;
    }
    // Held together, as a team's workers are: a task limit counts the
    // threads alive at once.
    for (int k = 0; k < workers; ++k) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, &wait_for_release, &gate) != 0) break;
        started.push_back(thread);
    }
    for (std::size_t k = 0; k < started.size(); ++k) sem_post(&gate.released);
    for (const pthread_t thread : started) pthread_join(thread, nullptr);
    sem_destroy(&gate.released);
    return static_cast<int>(started.size());
}

int machine_cores() { return process_cores(); }

int available_threads() {
    // OpenMP's team does not survive fork: a forked child runs every pass on
    // its calling thread.
    if (in_forked_child()) return 1;
    const int openmp = omp_get_max_threads();
    if (openmp <= 1) return 1;
    return std::max(1, std::min(openmp, machine_cores() - cores_busy_elsewhere()));
}

int last_team_size() {
    const TeamRecord* record = team_record(false);
    return record ? record->threads.load(std::memory_order_relaxed) : 1;
}

void forget_last_team() {
    if (TeamRecord* record = team_record(false)) record->threads.store(1, std::memory_order_relaxed);
}

ThreadLease::ThreadLease(int wanted) {
    in_team_ = omp_in_parallel() != 0;
    if (in_team_) {
        threads_ = 1;
        return;
    }
    const TeamRecord* record = team_record(false);
    const int last = record ? record->threads.load(std::memory_order_relaxed) : 1;
    if (wanted > 1 && last > wanted &&
        monotonic_seconds() - record->ended.load(std::memory_order_relaxed) < team_kept_seconds)
        wanted = last;
    const int room = available_threads();
    const int share = room / std::max(1, calls_in_flight());
    int limit = std::max(1, std::min(wanted, share));
    // Workers beyond the last team's are created by libgomp for this one; it
    // would end the process if it could not.
    if (limit > last) limit = last + startable_threads(limit - last);
    int in_use = threads_in_use.load(std::memory_order_relaxed);
    int granted = 1;
    do {
        granted = std::max(1, std::min(limit, room - in_use));
    } while (!threads_in_use.compare_exchange_weak(in_use, in_use + granted, std::memory_order_relaxed));
    threads_ = granted;
}

ThreadLease::~ThreadLease() {
    if (in_team_) return;
    threads_in_use.fetch_sub(threads_, std::memory_order_relaxed);
    if (threads_ <= 1) return;
    if (TeamRecord* record = team_record(true)) {
        record->threads.store(threads_, std::memory_order_relaxed);
        record->ended.store(monotonic_seconds(), std::memory_order_relaxed);
    }
}

}  // namespace vornix::core
