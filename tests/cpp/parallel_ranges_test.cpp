#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <numeric>
#include <vector>

#include "kernels/parallel_ranges.h"

namespace vornix::core {
namespace {

using Eigen::Index;

constexpr int team_size = 4;

// Who waits for whom before taking: nobody; thread 0 for every other thread
// to return from take, as when the machine holds it up; or every other
// thread for thread 0.
enum class Hold { Nobody, ThreadZero, AllButThreadZero };

struct Taken {
    std::vector<int> times;   // how often each part was taken
    std::vector<int> thread;  // by which thread
    std::vector<Index> order; // the parts thread 0 took, in its order
};

// Passes over the same runs, one after another, one for each count of parts.
std::vector<Taken> take_passes(const std::vector<Index>& part_counts, Hold hold) {
    std::vector<Taken> passes(part_counts.size());
    std::vector<std::atomic<int>> returned(part_counts.size());
    std::atomic<int> team_seen{0};
    PartRuns runs(team_size);
#pragma omp parallel num_threads(team_size)
    {
        const int thread = omp_get_thread_num(), team = omp_get_num_threads();
        if (thread == 0) team_seen = team;
        for (std::size_t pass = 0; pass < part_counts.size(); ++pass) {
            const Index parts = part_counts[pass];
            Taken& taken = passes[pass];
#pragma omp single
            {
                taken.times.assign(static_cast<std::size_t>(parts), 0);
                taken.thread.assign(static_cast<std::size_t>(parts), -1);
            }
            runs.open(parts, thread, team);
#pragma omp barrier
            const bool waits =
                (hold == Hold::ThreadZero && thread == 0) || (hold == Hold::AllButThreadZero && thread != 0);
            const int before_me = hold == Hold::ThreadZero ? team - 1 : 1;
            while (waits && returned[pass].load() < before_me) {
            }
            runs.take(parts, thread, team, [&](Index p) {
                const auto k = static_cast<std::size_t>(p);
#pragma omp atomic
                ++taken.times[k];
                taken.thread[k] = thread;
                if (thread == 0) taken.order.push_back(p);
            });
            ++returned[pass];
#pragma omp barrier
        }
    }
    EXPECT_EQ(team_seen.load(), team_size);
    for (std::size_t pass = 0; pass < passes.size(); ++pass)
        for (std::size_t p = 0; p < passes[pass].times.size(); ++p)
            EXPECT_EQ(passes[pass].times[p], 1) << "pass " << pass << ", part " << p;
    return passes;
}

// Fewer parts than threads, as many, none, and more in runs of unequal length.
const std::vector<Index> part_counts = {3, team_size, 0, 10, 43};

TEST(PartRuns, TakesEveryPartOnceInEachPass) { take_passes(part_counts, Hold::Nobody); }

TEST(PartRuns, LeavesNothingToAThreadHeldUp) {
    const auto passes = take_passes(part_counts, Hold::ThreadZero);
    for (std::size_t pass = 0; pass < passes.size(); ++pass)
        for (const int thread : passes[pass].thread) EXPECT_NE(thread, 0) << "pass " << pass;
}

// Alone, a thread takes its own run and then each following run in turn:
// every part, in order.
TEST(PartRuns, AThreadAloneTakesTheRunsInOrder) {
    const auto passes = take_passes(part_counts, Hold::AllButThreadZero);
    for (std::size_t pass = 0; pass < passes.size(); ++pass) {
        std::vector<Index> all(static_cast<std::size_t>(part_counts[pass]));
        std::iota(all.begin(), all.end(), Index(0));
        EXPECT_EQ(passes[pass].order, all) << "pass " << pass;
    }
}

}  // namespace
}  // namespace vornix::core
