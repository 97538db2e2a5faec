#include <gtest/gtest.h>
#include <dirent.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kernels/parallel_ranges.h"
#include "runtime/call_tracking.h"
#include "runtime/thread_lease.h"

namespace vornix::core {
namespace {

class ThreadBudget : public ::testing::Test {
protected:
    void TearDown() override { omp_set_num_threads(omp_get_num_procs()); }
};

// Concurrent callers share one budget: the threads leased beyond the callers'
// own never exceed what one caller may use, and a lease is never empty.
TEST_F(ThreadBudget, ConcurrentLeasesStayWithinTheBudget) {
    omp_set_num_threads(6);
    const int room = available_threads();
    std::atomic<int> extra{0}, most{0}, smallest{1 << 30};
    std::vector<std::thread> callers;
    for (int c = 0; c < 8; ++c)
        callers.emplace_back([&] {
            omp_set_num_threads(6);
            for (int i = 0; i < 2000; ++i) {
                const ThreadLease lease(4);
                const int now = extra.fetch_add(lease.threads() - 1) + lease.threads() - 1;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                int low = smallest.load();
                while (lease.threads() < low && !smallest.compare_exchange_weak(low, lease.threads())) {
                }
                std::this_thread::yield();
                extra.fetch_sub(lease.threads() - 1);
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_GE(smallest.load(), 1);
    EXPECT_LE(most.load(), room - 1);
}

// Calls in flight split the cores: with three of them a lease that wants
// every core takes a third, and once they have ended it takes all again.
TEST_F(ThreadBudget, CallsInFlightSplitTheCores) {
    omp_set_num_threads(omp_get_num_procs());
    {
        const CallInFlight first, second, third;
        const int before = available_threads();
        const ThreadLease lease(1 << 16);
        const int after = available_threads();
        EXPECT_LE(lease.threads(), std::max(1, std::max(before, after) / 3));
    }
    const int before = available_threads();
    if (before < 3) GTEST_SKIP() << "needs three free cores, has " << before;
    const ThreadLease lease(1 << 16);
    EXPECT_GE(lease.threads(), std::min(before, available_threads()));
}

// The threads of this process, from the kernel's list of them.
int process_threads() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// The count once threads that are ending (the workers of a thread that has
// exited let themselves go in their own time) have ended.
int settled_process_threads() {
    int count = process_threads();
    for (int wait = 0; wait < 100; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = process_threads();
        if (now == count) break;
        count = now;
    }
    return count;
}

// A pass over enough elements for a team of `room`; returns the team's size.
int pass_on_a_team(int room) {
    int team = 1;
    for_element_ranges(room * min_elements_per_thread, [&](Eigen::Index, Eigen::Index) {
        if (omp_get_thread_num() == 0) team = omp_get_num_threads();
    });
    return team;
}

// A short call keeps its thread's workers for the next; a call that ran for
// a second lets them go.
// Calls from one thread, however many, are not several callers; one from a
// second thread marks the process for a tenth of a second. (The check right
// after it counts only when the machine let it come within that time.)
TEST_F(ThreadBudget, ACallFromASecondThreadMarksSeveralCallersForATenthOfASecond) {
    for (int call = 0; call < 3; ++call) const CallInFlight on_this_thread;
    EXPECT_FALSE(several_callers_recently());
    const auto started = std::chrono::steady_clock::now();
    std::thread([] { const CallInFlight on_another_thread; }).join();
    const bool marked = several_callers_recently();
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(90)) {
        EXPECT_TRUE(marked);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(several_callers_recently());
}

TEST_F(ThreadBudget, ShortCallsKeepTheirWorkersAndLongOnesLetThemGo) {
    const int room = std::min(available_threads(), 8);
    if (room < 3) GTEST_SKIP() << "needs three free cores, has " << room;
    for (const bool long_running : {false, true}) {
        const int before = settled_process_threads() + 1;  // and the caller
        int team = 0, during = 0, after = 0;
        std::thread caller([&] {
            omp_set_num_threads(room);
            {
                const CallInFlight call;
                team = pass_on_a_team(room);
                during = process_threads();
                if (long_running) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            }
            after = process_threads();
        });
        caller.join();
        if (team < 2) continue;  // the machine's load left one thread
        EXPECT_EQ(during, before + team - 1);
        EXPECT_EQ(after, long_running ? before : during) << (long_running ? "long" : "short");
    }
}

TEST_F(ThreadBudget, OneThreadWhenOpenMPGivesOne) {
    omp_set_num_threads(1);
    EXPECT_EQ(available_threads(), 1);
    const ThreadLease lease(8);
    EXPECT_EQ(lease.threads(), 1);
}

// Passes that want teams of different sizes, one after another on one calling
// thread, as a fit's products and elementwise passes do. OpenMP ends the
// workers a smaller team leaves out and creates new ones for the next larger
// team, so without the lease's memory of the last team every round would run
// on threads never seen before.
TEST_F(ThreadBudget, AlternatingTeamSizesReuseTheSameWorkers) {
    const int room = std::min(available_threads(), 8);
    if (room < 3) GTEST_SKIP() << "needs three free cores, has " << room;
    omp_set_num_threads(room);
    std::mutex mutex;
    std::set<long> workers;
    const auto note_thread = [&](Eigen::Index, Eigen::Index) {
        const std::lock_guard<std::mutex> lock(mutex);
        workers.insert(syscall(SYS_gettid));
    };
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        for_element_ranges(room * min_elements_per_thread, note_thread);  // a team of `room`
        for_element_ranges(min_parallel_elements, note_thread);           // a team of two
    }
    // The load sampler may shrink a team once or twice while the test runs;
    // a new set of workers every round would give some hundred times more.
    EXPECT_LE(workers.size(), static_cast<std::size_t>(4 * room))
        << "threads created anew over " << rounds << " rounds";
}

// Each thread of a team steps the same elements in every pass over a tensor,
// as one run: the elements it stepped last time, still in its cache.
TEST_F(ThreadBudget, EachThreadTakesTheSameRunOfElementsInEveryPass) {
    const int room = std::min(available_threads(), 8);
    if (room < 3) GTEST_SKIP() << "needs three free cores, has " << room;
    omp_set_num_threads(room);
    using Owners = std::map<Eigen::Index, int>;  // range start -> place in the team
    const auto pass = [] {
        std::mutex mutex;
        Owners owners;
        for_element_ranges(8 * min_parallel_elements, [&](Eigen::Index begin, Eigen::Index) {
            const std::lock_guard<std::mutex> lock(mutex);
            owners[begin] = omp_get_thread_num();
        });
        return owners;
    };
    const auto team_size = [](const Owners& owners) {
        int most = 0;
        for (const auto& [begin, thread] : owners) most = std::max(most, thread + 1);
        return most;
    };
    // The load sampler may change a team's size between passes; passes of
    // one size are compared.
    int compared = 0;
    for (int attempt = 0; attempt < 10 && compared < 3; ++attempt) {
        const Owners first = pass(), second = pass();
        if (team_size(first) < 2 || team_size(first) != team_size(second)) continue;
        ++compared;
        EXPECT_EQ(first, second);
        int runs = 1;
        for (auto it = std::next(first.begin()); it != first.end(); ++it) runs += it->second != std::prev(it)->second;
        EXPECT_EQ(runs, team_size(first)) << "each thread's elements are one run";
    }
    // Other processes may take the cores for every attempt: then the load
    // sampler grants no two teams of one size, and there is nothing to compare.
    if (compared == 0) GTEST_SKIP() << "the machine's load left no two passes of one team size";
}

// A pass run by one thread of a team as its share of a larger one (a block of
// a prediction) takes a lease of one thread; every part runs once, on the
// worker it names.
TEST_F(ThreadBudget, PartsOnWorkersRunOnceEachAndLeaseNothingInside) {
    const int room = std::min(available_threads(), 8);
    if (room < 3) GTEST_SKIP() << "needs three free cores, has " << room;
    omp_set_num_threads(room);
    constexpr Eigen::Index parts = 64;
    std::vector<std::atomic<int>> runs(parts);
    std::vector<int> worker_of(parts, -1), inner_threads(parts, 0);
    int workers = 0;
    for_each_part_on_workers(parts, [&](int count) { workers = count; }, [&](Eigen::Index p, int worker) {
        runs[static_cast<std::size_t>(p)].fetch_add(1);
        worker_of[static_cast<std::size_t>(p)] = worker == omp_get_thread_num() ? worker : -1;
        const ThreadLease inner(room);
        inner_threads[static_cast<std::size_t>(p)] = inner.threads();
    });
    ASSERT_GE(workers, 1);
    for (Eigen::Index p = 0; p < parts; ++p) {
        EXPECT_EQ(runs[static_cast<std::size_t>(p)].load(), 1) << p;
        EXPECT_GE(worker_of[static_cast<std::size_t>(p)], 0) << p;
        EXPECT_LT(worker_of[static_cast<std::size_t>(p)], workers) << p;
        if (workers > 1) {
            EXPECT_EQ(inner_threads[static_cast<std::size_t>(p)], 1) << p;
        }
    }
}

TEST_F(ThreadBudget, TeamsFollowWhatPassesWantAgainAfterAPause) {
    const int room = std::min(available_threads(), 8);
    if (room < 3) GTEST_SKIP() << "needs three free cores, has " << room;
    omp_set_num_threads(room);
    // On a loaded machine the large team may come out small, or this thread
    // may sleep past the window its workers are kept for between two lines:
    // a few tries tell a fault from that.
    bool large_seen = false, joined = false;
    for (int attempt = 0; attempt < 10 && !joined; ++attempt) {
        {
            const ThreadLease large(room);
            if (large.threads() < 3) continue;
        }
        large_seen = true;
        joined = ThreadLease(2).threads() > 2;
    }
    if (!large_seen) GTEST_SKIP() << "the machine's load never left a team of three";
    EXPECT_TRUE(joined) << "right after a large team, a small pass joins its workers";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(ThreadLease(2).threads(), 2) << "after a pause a small pass takes only what it wants";
}

}  // namespace
}  // namespace vornix::core
