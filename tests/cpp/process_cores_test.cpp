#include "runtime/process_cores.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vornix::core {
namespace {

cpu_set_t main_thread_set() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(getpid(), sizeof(set), &set), 0);
    return set;
}

// A helper thread pinned to one core asks for the process's cores, past the
// refresh interval so that its call reads the set afresh: the answer is the
// main thread's set, not the helper's single core.
TEST(ProcessCores, AreTheProcessesSetEvenWhenAPinnedHelperThreadAsks) {
    if (omp_get_proc_bind() != omp_proc_bind_false && omp_get_num_places() > 0)
        GTEST_SKIP() << "OpenMP binds threads to places in this environment";
    const cpu_set_t whole = main_thread_set();
    if (CPU_COUNT(&whole) < 2) GTEST_SKIP() << "needs a CPU set of two or more cores";
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &whole)) first = cpu;
    }
    cpu_set_t seen_set;
    int seen_cores = 0, helper_cores = 0;
    std::thread helper([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        seen_set = process_cpu_set();
        seen_cores = process_cores();
        cpu_set_t own;
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(own), &own), 0);
        helper_cores = CPU_COUNT(&own);
    });
    helper.join();
    ASSERT_EQ(helper_cores, 1) << "the helper was not pinned";
    EXPECT_TRUE(CPU_EQUAL(&seen_set, &whole));
    EXPECT_EQ(seen_cores, CPU_COUNT(&whole));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(process_cores(), CPU_COUNT(&whole)) << "the main thread's next call";
}

}  // namespace
}  // namespace vornix::core
