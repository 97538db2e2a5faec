#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/load_sampler.h"

namespace vornix::core {
namespace {

// A /proc/stat text written to a temporary file.
class StatFile {
public:
    explicit StatFile(const std::string& text) {
        char name[] = "/tmp/vornix_stat_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~StatFile() { std::remove(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

cpu_set_t cores(const std::vector<int>& ids) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int id : ids) CPU_SET(id, &set);
    return set;
}

// Columns: user nice system idle iowait irq softirq steal (guest columns after).
const char* const two_cores =
    "cpu  1000 1000 1000 1000 1000 1000 1000 1000 0 0\n"
    "cpu0 10 20 30 1000 500 1 2 3 0 0\n"
    "cpu1 100 0 0 9000 0 0 0 0\n"
    "intr 123 4 5\n"
    "ctxt 99\n";

struct Case {
    const char* name;
    std::string text;
    std::vector<int> allowed;
    double expected;  // seconds at 100 ticks per second
};

class BusyCoreSeconds : public ::testing::TestWithParam<Case> {};

TEST_P(BusyCoreSeconds, SumsTheBusyColumnsOfTheAllowedCores) {
    const Case& c = GetParam();
    const StatFile file(c.text);
    EXPECT_DOUBLE_EQ(busy_core_seconds(file.path(), cores(c.allowed), 100), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BusyCoreSeconds,
    ::testing::Values(
        // (10 + 20 + 30 + 1 + 2 + 3) / 100; idle and iowait are not busy, nor the total line
        Case{"first_core", two_cores, {0}, 0.66}, Case{"both_cores", two_cores, {0, 1}, 1.66},  // + 100 / 100
        Case{"core_not_allowed", two_cores, {1}, 1.0}, Case{"core_beyond_the_file", two_cores, {5}, 0.0},
        // Old kernels end the line after iowait: the columns present count.
        Case{"five_columns", "cpu0 7 0 3 50 2\n", {0}, 0.1},
        Case{"fewer_columns_skipped", "cpu0 7 0 3\ncpu1 1 1 1 1 1\n", {0, 1}, 0.03},
        Case{"garbage", "cpuX 1 2 3 4 5\nnonsense\ncpu\n\n", {0}, 0.0}, Case{"empty", "", {0}, 0.0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(BusyCoreSecondsFile, UnreadableFileIsNegative) {
    EXPECT_LT(busy_core_seconds("/nonexistent/stat", cores({0}), 100), 0.0);
}

TEST(BusyCoreSecondsFile, TicksPerSecondScaleTheSum) {
    const StatFile file("cpu0 250 0 0 0 0\n");
    EXPECT_DOUBLE_EQ(busy_core_seconds(file.path(), cores({0}), 250), 1.0);
    // A system that reports no tick rate is taken at the usual 100.
    EXPECT_DOUBLE_EQ(busy_core_seconds(file.path(), cores({0}), 0), 2.5);
}

// The live estimate: a whole number of cores, never negative, and stable
// between samples (a second read within the sample period gives the same).
TEST(CoresBusyElsewhere, IsAWholeNonNegativeCountWithinTheMachine) {
    const int first = cores_busy_elsewhere();
    usleep(150000);
    const int sampled = cores_busy_elsewhere();
    EXPECT_GE(first, 0);
    EXPECT_GE(sampled, 0);
    EXPECT_LE(sampled, static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_EQ(cores_busy_elsewhere(), sampled);
}

}  // namespace
}  // namespace vornix::core
