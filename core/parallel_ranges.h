#pragma once
// Splitting an elementwise pass over OpenMP's threads.
//
// Each element of such a pass is computed on its own, so which thread computes
// it changes no bit of the result. Passes over large tensors (the optimizer
// steps and the gradient clearing of a 784x1024 layer) are shared by the team;
// below the threshold a pass is over before the team is awake, so it runs on
// the calling thread.
#include <algorithm>

#include <Eigen/Core>

#include "core/thread_budget.h"

namespace vornix::core {

// A quarter of a million elements: below that a pass is over before a team
// over every core has woken and finished waiting for its slowest thread. At
// 2^15 the Adam step and gradient clearing of (b)'s 784x256 layer went
// parallel and the whole fit ran slower at 15 threads than at one.
inline constexpr Eigen::Index min_parallel_elements = Eigen::Index(1) << 18;

// Calls body(begin, end) on consecutive ranges that together cover [0, n), on
// the threads a ThreadLease grants when n >= min_parallel_elements, and
// otherwise once, on the calling thread (an OpenMP region of one thread would
// still allocate its team). The ranges are handed out as threads come free, so
// a thread the machine holds up delays only its own range. In a forked child
// the lease is one thread, so the pass never goes parallel there: the team
// inherited from the parent would wait for its lost threads. body must not throw.
template <class Body>
void for_element_ranges(Eigen::Index n, const Body& body) {
    constexpr Eigen::Index block = 4096;  // 16 KiB of floats, a whole number of cache lines
    const Eigen::Index blocks = (n + block - 1) / block;
    if (n < min_parallel_elements) {
        body(Eigen::Index(0), n);
        return;
    }
    const ThreadLease lease(static_cast<int>(std::min<Eigen::Index>(blocks, 1 << 16)));
    if (lease.threads() == 1) {
        body(Eigen::Index(0), n);
        return;
    }
#pragma omp parallel for schedule(dynamic, 2) num_threads(lease.threads())
    for (Eigen::Index b = 0; b < blocks; ++b) body(b * block, std::min(n, (b + 1) * block));
}

}  // namespace vornix::core
