#pragma once
// Splitting an elementwise pass, or a pass made of independent parts (rows,
// blocks of columns), over OpenMP's threads.
//
// Each element or part of such a pass is computed on its own, so which thread
// computes it changes no bit of the result. A pass is shared by one thread for every
// min_elements_per_thread elements; smaller passes are over before a second
// thread is awake, so they run on the calling thread.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <Eigen/Core>

#include "runtime/thread_lease.h"

namespace vornix::core {

// Some 65 thousand elements, tens of microseconds of an optimizer step on one
// core (benchmarks/NOTES.md).
inline constexpr Eigen::Index min_elements_per_thread = Eigen::Index(1) << 16;
inline constexpr Eigen::Index min_parallel_elements = 2 * min_elements_per_thread;

// Calls serial() when a pass over `elements` elements is too small to share
// or the lease grants one thread, and otherwise part(p) for every p in
// [0, parts) on the threads of one team: thread t always takes the t-th run
// of parts, so every pass over a tensor gives each thread the same elements,
// which it finds in its own cache (handed to whichever thread came free, the
// same passes took several times the CPU time: benchmarks/NOTES.md). A thread
// the machine holds up delays the pass by the rest of its run; the team's
// closing barrier waits for such a thread however the parts are handed out.
// In a forked child the lease is one thread, so the pass never
// goes parallel there: the team inherited from the parent would wait for its
// lost threads. Neither call may throw.
template <class Serial, class Part>
void share_pass(Eigen::Index elements, Eigen::Index parts, const Serial& serial, const Part& part) {
    if (elements < min_parallel_elements) {
        serial();
        return;
    }
    const ThreadLease lease(static_cast<int>(std::min<Eigen::Index>(elements / min_elements_per_thread, 1 << 16)));
    if (lease.threads() == 1) {
        serial();
        return;
    }
#pragma omp parallel for schedule(static) num_threads(lease.threads())
    for (Eigen::Index p = 0; p < parts; ++p) part(p);
}

// Calls body(begin, end) on consecutive ranges that together cover [0, n):
// once, on the calling thread, below min_parallel_elements (an OpenMP region
// of one thread would still allocate its team), and otherwise in blocks
// shared as share_pass shares its parts.
template <class Body>
void for_element_ranges(Eigen::Index n, const Body& body) {
    constexpr Eigen::Index block = 4096;  // 16 KiB of floats, a whole number of cache lines
    share_pass(n, (n + block - 1) / block, [&] { body(Eigen::Index(0), n); },
               [&](Eigen::Index b) { body(b * block, std::min(n, (b + 1) * block)); });
}

// Calls part(p) for every p in [0, parts), parts that together make a pass
// over `elements` elements, shared as share_pass shares them, or in order on
// the calling thread.
template <class Part>
void for_each_part(Eigen::Index elements, Eigen::Index parts, const Part& part) {
    share_pass(elements, parts, [&] {
        for (Eigen::Index p = 0; p < parts; ++p) part(p);
    }, part);
}

// Calls part(p, worker) for every p in [0, parts), each part a whole piece of
// work heavy enough for a thread of its own, handed to the threads of one team
// as each comes free: a thread the machine holds up delays only the part it
// has in hand. `worker`, in [0, workers), names the thread making the call,
// so that a part may use state of that thread's own; prepare(workers) is
// called first, on the calling thread, and may throw. With a lease of one
// thread every part runs in order on the calling thread as worker 0. No part
// may throw.
template <class Prepare, class Part>
void for_each_part_on_workers(Eigen::Index parts, const Prepare& prepare, const Part& part) {
    const ThreadLease lease(static_cast<int>(std::clamp<Eigen::Index>(parts, 1, 1 << 16)));
    const int workers = lease.threads();
    prepare(workers);
    if (workers == 1) {
        for (Eigen::Index p = 0; p < parts; ++p) part(p, 0);
        return;
    }
#pragma omp parallel for schedule(dynamic, 1) num_threads(workers)
    for (Eigen::Index p = 0; p < parts; ++p) part(p, omp_get_thread_num());
}

// The parts of a pass handed out in runs inside a team's parallel region:
// thread t first computes the t-th run of consecutive parts, in order, and
// then what is left of the other runs, taking from the front of each as its
// owner does. A thread the machine holds up delays the pass by the part it
// has in hand alone, as when every part goes to whichever thread comes free;
// on a quiet machine each thread computes neighbouring parts one after
// another instead of beside another thread's.
class PartRuns {
public:
    // For teams of up to `threads` threads. Throws std::bad_alloc.
    explicit PartRuns(int threads) : next_(static_cast<std::size_t>(threads)) {}

    // Every thread of the team opens its own run of a pass over `parts`
    // parts, and the team passes a barrier before any thread calls take.
    void open(Eigen::Index parts, int thread, int team) {
        next_[static_cast<std::size_t>(thread)].store(first_of(parts, thread, team), std::memory_order_relaxed);
    }

    // Calls part(p) for the parts of the thread's own run and then for those
    // of the other runs that no thread has taken yet. Once every thread of
    // the team has returned (a barrier), the runs may be opened again.
    template <class Part>
    void take(Eigen::Index parts, int thread, int team, const Part& part) {
        for (int k = 0; k < team; ++k) {
            const int owner = (thread + k) % team;
            const Eigen::Index end = first_of(parts, owner + 1, team);
            std::atomic<Eigen::Index>& next = next_[static_cast<std::size_t>(owner)];
            for (Eigen::Index p; (p = next.fetch_add(1, std::memory_order_relaxed)) < end;) part(p);
        }
    }

private:
    static Eigen::Index first_of(Eigen::Index parts, int run, int team) { return parts * run / team; }

    std::vector<std::atomic<Eigen::Index>> next_;
};

}  // namespace vornix::core
