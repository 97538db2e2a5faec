#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "loader/cpu_features.h"
#include "loader/instruction_levels.h"

namespace vornix::loader {
namespace {

constexpr unsigned bit(unsigned n) { return 1u << n; }

// A Haswell-like processor under an operating system that enables AVX: every
// feature of x86-64-v3 reported, the SSE and AVX state in XCR0 (with x87's).
CpuWords v3_processor() {
    CpuWords words;
    words.max_leaf = 0xd;
    // sse3, ssse3, fma, cx16, sse4.1, sse4.2, movbe, popcnt, xsave, osxsave, avx, f16c
    words.leaf1_ecx = bit(0) | bit(9) | bit(12) | bit(13) | bit(19) | bit(20) | bit(22) | bit(23) | bit(26) | bit(27) |
                      bit(28) | bit(29);
    words.leaf7_ebx = bit(3) | bit(5) | bit(8);  // bmi1, avx2, bmi2
    words.max_extended_leaf = 0x80000008;
    words.extended1_ecx = bit(0) | bit(5);  // lahf/sahf, lzcnt
    words.xcr0 = 0x7;
    return words;
}

// A Nehalem: the x86-64-v2 extensions, nothing of AVX.
CpuWords nehalem() {
    CpuWords words = v3_processor();
    words.max_leaf = 0xb;
    words.leaf1_ecx &= ~(bit(12) | bit(22) | bit(26) | bit(27) | bit(28) | bit(29));
    words.leaf7_ebx = 0;
    words.extended1_ecx = bit(0);
    words.xcr0 = 0;
    return words;
}

struct Processor {
    const char* name;
    CpuWords words;
    const char* best;
    const char* v3_missing;  // what describe_missing_features says of x86-64-v3
};

CpuWords with(CpuWords words, unsigned CpuWords::* word, unsigned value) {
    words.*word = value;
    return words;
}

CpuWords with_xcr0(CpuWords words, unsigned long long xcr0) {
    words.xcr0 = xcr0;
    return words;
}

const CpuWords v3 = v3_processor();

class BestLevel : public ::testing::TestWithParam<Processor> {};

TEST_P(BestLevel, IsTheHighestWhoseEveryFeatureRuns) {
    const Processor& p = GetParam();
    EXPECT_STREQ(best_level(p.words).name, p.best);
    const InstructionLevel* top = find_level("x86-64-v3");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(can_run(*top, p.words), std::strcmp(p.best, "x86-64-v3") == 0);
    char missing[256];
    describe_missing_features(*top, p.words, missing, sizeof missing);
    EXPECT_STREQ(missing, p.v3_missing);
    // The baseline runs everywhere.
    EXPECT_TRUE(can_run(*find_level("x86-64"), p.words));
}

INSTANTIATE_TEST_SUITE_P(
    Processors, BestLevel,
    ::testing::Values(
        Processor{"haswell", v3, "x86-64-v3", ""},
        Processor{"nehalem", nehalem(), "x86-64", "avx, avx2, bmi1, bmi2, f16c, fma, lzcnt, movbe, xsave, avx_state"},
        Processor{"nothing", CpuWords{}, "x86-64",
                  "sse3, ssse3, sse4.1, sse4.2, popcnt, cx16, sahf, avx, avx2, bmi1, bmi2, f16c, fma, lzcnt, movbe, "
                  "xsave, avx_state"},
        // The processor has AVX2, but the operating system saves only the x87
        // and SSE registers: AVX instructions would fault.
        Processor{"os-without-avx-state", with_xcr0(v3, 0x3), "x86-64", "avx_state"},
        // XCR0 counts only where OSXSAVE says the OS set it up.
        Processor{"no-osxsave", with(v3, &CpuWords::leaf1_ecx, v3.leaf1_ecx & ~bit(27)), "x86-64", "avx_state"},
        // Leaf 7 above the highest leaf: its bits are not the processor's.
        Processor{"no-leaf-7", with(v3, &CpuWords::max_leaf, 6), "x86-64", "avx2, bmi1, bmi2"},
        Processor{"no-extended-leaf-1", with(v3, &CpuWords::max_extended_leaf, 0x80000000), "x86-64", "sahf, lzcnt"},
        Processor{"no-bmi2", with(v3, &CpuWords::leaf7_ebx, bit(3) | bit(5)), "x86-64", "bmi2"},
        // Sandy Bridge: AVX, but no AVX2, FMA, F16C, BMI, LZCNT or MOVBE.
        Processor{"sandy-bridge",
                  with(with(with(v3, &CpuWords::leaf7_ebx, 0), &CpuWords::extended1_ecx, bit(0)), &CpuWords::leaf1_ecx,
                       v3.leaf1_ecx & ~(bit(12) | bit(22) | bit(29))),
                  "x86-64", "avx2, bmi1, bmi2, f16c, fma, lzcnt, movbe"}),
    [](const ::testing::TestParamInfo<Processor>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

TEST(InstructionLevels, AreFoundByTheirExactNamesOnly) {
    struct Case {
        const char* name;
        bool known;
    };
    for (const Case& c :
         {Case{"x86-64", true}, Case{"x86-64-v3", true}, Case{"x86-64-v4", false}, Case{"x86-64-v2", false},
          Case{"X86-64", false}, Case{"x86-64-v3 ", false}, Case{"avx2", false}, Case{"", false}}) {
        const InstructionLevel* level = find_level(c.name);
        EXPECT_EQ(level != nullptr, c.known) << c.name;
        if (level != nullptr) {
            EXPECT_STREQ(level->name, c.name);
        }
    }
}

TEST(InstructionLevels, AreListedFromTheBaselineUp) {
    char names[64];
    describe_levels(names, sizeof names);
    EXPECT_STREQ(names, "x86-64, x86-64-v3");
    ASSERT_EQ(instruction_level_count, 2u);
    EXPECT_EQ(instruction_levels[0].feature_count, 0u);
}

TEST(InstructionLevels, DescriptionsAreCutToTheirBufferAndTerminated) {
    char small[10];
    std::memset(small, 'x', sizeof small);
    describe_missing_features(*find_level("x86-64-v3"), CpuWords{}, small, sizeof small);
    EXPECT_STREQ(small, "sse3, sss");
    std::memset(small, 'x', sizeof small);
    describe_levels(small, sizeof small);
    EXPECT_STREQ(small, "x86-64, x");
}

#if defined(__GNUC__) && __GNUC__ >= 11
// GCC's own reading of this processor, which also asks XCR0, must agree with
// ours on what it runs.
TEST(ThisProcessor, RunsWhatGccSaysItRuns) {
    __builtin_cpu_init();
    const CpuWords words = read_cpu_words();
    EXPECT_EQ(can_run(*find_level("x86-64-v3"), words), bool(__builtin_cpu_supports("x86-64-v3")));
    EXPECT_EQ(has_feature(words, CpuFeature::avx2), bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(has_feature(words, CpuFeature::fma), bool(__builtin_cpu_supports("fma")));
    EXPECT_EQ(has_feature(words, CpuFeature::sse4_2), bool(__builtin_cpu_supports("sse4.2")));
    EXPECT_EQ(has_feature(words, CpuFeature::bmi2), bool(__builtin_cpu_supports("bmi2")));
}
#endif

}  // namespace
}  // namespace vornix::loader
