#pragma once
// The instruction-set levels the dispatching build compiles the whole engine
// for, one shared object each, and how the loader chooses among them.
//
// The levels are those of the x86-64 psABI, named as GCC's -march names them:
// "x86-64", the baseline every x86-64 processor runs (SSE2), and "x86-64-v3"
// (AVX2, FMA, BMI1/2, F16C, LZCNT, MOVBE, XSAVE and the v2 extensions below
// them). CMakeLists.txt compiles each level with the -m options of exactly the
// features listed for it here. x86-64-v4 (AVX-512) is not built: no processor
// or emulator that tests the package runs it.

#include <cstddef>

#include "loader/cpu_features.h"

namespace vornix::loader {

struct InstructionLevel {
    const char* name;
    const CpuFeature* features;  // everything the level's code may execute beyond the baseline
    std::size_t feature_count;
};

// The levels from the baseline up: each runs wherever the one after it runs.
extern const InstructionLevel instruction_levels[];
extern const std::size_t instruction_level_count;

// The level of that name, or nullptr.
const InstructionLevel* find_level(const char* name);

// Whether this processor and operating system run every feature of the level.
bool can_run(const InstructionLevel& level, const CpuWords& words);

// The highest level that can run: at worst the baseline.
const InstructionLevel& best_level(const CpuWords& words);

// Writes the level's features that cannot run, as "avx2, fma", into `out`
// (truncated to `size` bytes, always terminated); empty when it can run.
void describe_missing_features(const InstructionLevel& level, const CpuWords& words, char* out, std::size_t size);

// Writes the levels' names as "x86-64, x86-64-v3" into `out`, as above.
void describe_levels(char* out, std::size_t size);

}  // namespace vornix::loader
