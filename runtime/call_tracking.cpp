#include "runtime/call_tracking.h"

#include <omp.h>
#include <pthread.h>

#include <atomic>

#include "runtime/fork_registry.h"
#include "runtime/monotonic_clock.h"
#include "runtime/thread_lease.h"

namespace vornix::core {

namespace {

std::atomic<int> calls{0};

// A call that ended within this time keeps its thread's workers: creating them
// again after a pause costs tens of milliseconds, far more than a call this
// long loses by keeping them (benchmarks/NOTES.md).
constexpr double workers_kept_within_seconds = 1.0;

// The thread that started the latest call, and when a call last came from a
// thread other than the one before it (pthread_self, not a thread_local: see
// thread_lease.h).
std::atomic<pthread_t> latest_caller{};
std::atomic<bool> any_caller{false};
std::atomic<double> caller_changed{-1.0};
constexpr double several_callers_seconds = 0.1;

}  // namespace

CallInFlight::CallInFlight() : started_(monotonic_seconds()) {
    calls.fetch_add(1, std::memory_order_relaxed);
    const pthread_t me = pthread_self();
    const pthread_t before = latest_caller.exchange(me, std::memory_order_relaxed);
    if (any_caller.exchange(true, std::memory_order_relaxed) && !pthread_equal(before, me))
        caller_changed.store(started_, std::memory_order_relaxed);
}

CallInFlight::~CallInFlight() {
    calls.fetch_sub(1, std::memory_order_relaxed);
    // Workers of a forked child's calling thread were never created in it:
    // libgomp would wait for them forever.
    if (last_team_size() <= 1 || in_forked_child()) return;
    if (monotonic_seconds() - started_ >= workers_kept_within_seconds) {
        omp_pause_resource_all(omp_pause_soft);
        forget_last_team();
    }
}

int calls_in_flight() { return calls.load(std::memory_order_relaxed); }

bool several_callers_recently() {
    const double changed = caller_changed.load(std::memory_order_relaxed);
    return changed >= 0.0 && monotonic_seconds() - changed < several_callers_seconds;
}

}  // namespace vornix::core
