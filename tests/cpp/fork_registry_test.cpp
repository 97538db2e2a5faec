#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "kernels/matrix.h"
#include "kernels/parallel_ranges.h"
#include "runtime/fork_registry.h"
#include "runtime/call_tracking.h"

namespace vornix::core {
namespace {

// Runs `body` in a forked child that a watchdog alarm ends if it hangs;
// returns the child's wait status.
int status_of_child(const std::function<bool()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body() ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void expect_clean_exit(int status) {
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An elementwise pass over enough values for a team of several threads.
void double_all(std::vector<float>& values) {
    for_element_ranges(static_cast<Eigen::Index>(values.size()), [&](Eigen::Index begin, Eigen::Index end) {
        for (Eigen::Index i = begin; i < end; ++i) values[static_cast<std::size_t>(i)] *= 2.0f;
    });
}

// Two concepts' hooks, which write what ran into `ran` (the child's copy, in a child).
char ran[16];
int ran_count = 0;
void note(char c) {
    if (ran_count < static_cast<int>(sizeof ran)) ran[ran_count++] = c;
}
constexpr ForkHooks first_hooks{[] { note('a'); }, [] { note('b'); }, [] { note('c'); }};
constexpr ForkHooks second_hooks{[] { note('A'); }, nullptr, [] { note('C'); }};

// As pthread_atfork orders its handlers: the later concept prepares first and
// resumes last, so a concept built over another finds it whole on both sides.
TEST(ForkRegistry, RunsBeforeHooksInReverseAndTheOthersInTheOrderAdded) {
    add_fork_hooks(first_hooks);
    add_fork_hooks(second_hooks);
    install_fork_handlers();  // again: installing twice runs nothing twice
    ran_count = 0;
    const auto ran_text = [] { return std::string(ran, static_cast<std::size_t>(ran_count)); };
    const int status = status_of_child([&] { return ran_text() == "AacC" && in_forked_child(); });
    expect_clean_exit(status);
    EXPECT_EQ(ran_text(), "Aab");
}

TEST(ForkRegistry, ChildOfAForkDuringAnotherThreadsDrawGetsAFreeLockAndAWholeState) {
    std::atomic<bool> holding{false};
    std::thread drawing([&] {
        const auto lock = lock_shared_rng();
        shared_rng().seed(7);
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    while (!holding) std::this_thread::yield();
    // fork() waits for the drawing thread to let go of the lock.
    const int status = status_of_child([] {
        set_seed(5489u);
        return shared_rng()() == 3499211612u && in_forked_child();
    });
    drawing.join();
    expect_clean_exit(status);
    EXPECT_FALSE(in_forked_child());
}

TEST(ForkRegistry, ChildRunsElementwisePassesAndProductsAfterTheParentsTeamStarted) {
    std::vector<float> values(static_cast<std::size_t>(4 * min_parallel_elements), 1.0f);
    const Matrix a = Matrix::Constant(512, 512, 1.0f);
    double_all(values);  // starts OpenMP's team in the parent, where there are threads for it
    Matrix product = a * a;
    const int status = status_of_child([&] {
        double_all(values);
        product.noalias() = a * a;  // large enough for Eigen to split it, were it allowed
        return values.front() == 4.0f && values.back() == 4.0f && product(511, 511) == 512.0f &&
               Eigen::nbThreads() == 1;
    });
    expect_clean_exit(status);
}

// The parent's thread kept its workers after a short call; the child's copy
// of that thread has none, and a call ending there must not wait for them.
TEST(ForkRegistry, ChildEndsCallsWhoseThreadKeptWorkersInTheParent) {
    std::vector<float> values(static_cast<std::size_t>(4 * min_parallel_elements), 1.0f);
    {
        const CallInFlight call;
        double_all(values);
    }
    const int status = status_of_child([&] {
        {
            const CallInFlight call;
            double_all(values);
            // As long as a call that lets its workers go when it ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        return values.front() == 4.0f;
    });
    expect_clean_exit(status);
}

}  // namespace
}  // namespace vornix::core
