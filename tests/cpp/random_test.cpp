#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/random.h"

namespace vornix::core {
namespace {

// Yields a fixed list of outputs and counts how many were drawn.
struct ScriptedEngine {
    std::vector<std::uint32_t> outputs;
    std::size_t drawn = 0;
    // A draw past the end of the script makes at() throw, which fails the test instead of reading
    // beyond the vector.
    std::uint32_t operator()() { return outputs.at(drawn++); }
};

TEST(SharedRng, TenThousandthOutputOfDefaultSeedIsStandard) {
    set_seed(5489u);
    std::mt19937& rng = shared_rng();
    for (int i = 0; i < 9999; ++i) rng();
    EXPECT_EQ(rng(), 4123659995u);
}

struct FirstOutput {
    std::uint32_t seed;
    std::uint32_t first;
};

class SharedRngSeeds : public ::testing::TestWithParam<FirstOutput> {};

TEST_P(SharedRngSeeds, FirstOutputIsStandardAndReseedingRestartsTheSequence) {
    set_seed(GetParam().seed);
    EXPECT_EQ(shared_rng()(), GetParam().first);
    // Without a real restart, the check after reseeding would see the third output of the
    // sequence.
    shared_rng()();
    set_seed(GetParam().seed);
    EXPECT_EQ(shared_rng()(), GetParam().first);
}

INSTANTIATE_TEST_SUITE_P(KnownSeeds, SharedRngSeeds,
                         ::testing::Values(FirstOutput{0u, 2357136044u}, FirstOutput{1u, 1791095845u},
                                           FirstOutput{42u, 1608637542u}, FirstOutput{5489u, 3499211612u}),
                         [](const ::testing::TestParamInfo<FirstOutput>& info) {
                             return "seed_" + std::to_string(info.param.seed);
                         });

// The same value derived independently: a product or sum of two floats
// computed in double and rounded once is the correctly rounded float result.
float reference_uniform(std::uint32_t r, float low, float high) {
    // The shift keeps the top 24 bits, as many as a float's significand holds, so u is exact and
    // runs from 0 to 16777215/16777216.
    const double u = static_cast<double>(r >> 8) / 16777216.0;
    // The span is rounded to float before it is used; carrying it on in double would skip a
    // rounding and could change the last bit.
    const float span = static_cast<float>(static_cast<double>(high) - static_cast<double>(low));
    const float scaled = static_cast<float>(u * static_cast<double>(span));
    return static_cast<float>(static_cast<double>(scaled) + static_cast<double>(low));
}

TEST(UniformFloat, BitExactAgainstTheFormulaAndOneDrawEach) {
    const float bounds[][2] = {{-1.0954452f, 1.0954452f}, {0.0f, 1.0f}, {-3.0f, 0.5f}, {-0.1f, 0.1f}};
    std::mt19937 rng(123u);
    for (const auto& b : bounds) {
        for (int i = 0; i < 2000; ++i) {
            // The copy reveals the output that uniform_float is about to draw, and after its
            // single draw serves as the expected engine state.
            std::mt19937 copy = rng;
            const std::uint32_t r = copy();
            const float got = uniform_float(rng, b[0], b[1]);
            const float want = reference_uniform(r, b[0], b[1]);
            // Comparing bytes also tells -0.0 from 0.0, which == would treat as equal.
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "r=" << r;
            EXPECT_EQ(rng, copy) << "uniform_float must consume exactly one output";
            EXPECT_GE(got, b[0]);
        }
    }
}

TEST(UniformFloat, EndsOfTheOutputRange) {
    ScriptedEngine engine{{0u, 0xFFFFFFFFu}};
    EXPECT_EQ(uniform_float(engine, -2.0f, 2.0f), -2.0f);
    // The largest output gives 2 - 2^-22, which a float holds exactly, so the result stays below
    // the upper bound.
    EXPECT_EQ(uniform_float(engine, -2.0f, 2.0f), 4.0f * (16777215.0f / 16777216.0f) - 2.0f);
}

struct Rejection {
    std::uint32_t bound;
    std::vector<std::uint32_t> outputs;  // rejected ones first, the accepted one last
    std::uint32_t result;
};

class UniformBelow : public ::testing::TestWithParam<Rejection> {};

TEST_P(UniformBelow, RejectsExactlyTheIncompleteLastBlock) {
    ScriptedEngine engine{GetParam().outputs};
    EXPECT_EQ(uniform_below(engine, GetParam().bound), GetParam().result);
    // Too many draws already throw in the engine; this count also catches stopping too early.
    EXPECT_EQ(engine.drawn, GetParam().outputs.size());
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, UniformBelow,
    ::testing::Values(
        // 4294967295 / 3 leaves only 4294967295 in the incomplete block.
        Rejection{3u, {4294967295u, 4294967294u}, 4294967294u % 3u}, Rejection{3u, {7u}, 1u},
        // Bound 6: 4294967292 .. 4294967295 are the four rejected outputs.
        Rejection{6u, {4294967295u, 4294967294u, 4294967293u, 4294967292u, 4294967291u}, 4294967291u % 6u},
        // Powers of two never reject, not even the largest output.
        Rejection{2u, {4294967295u}, 1u}, Rejection{1024u, {4294967295u}, 1023u},
        Rejection{2147483648u, {4294967295u}, 2147483647u}),
    [](const ::testing::TestParamInfo<Rejection>& info) {
        return "bound_" + std::to_string(info.param.bound) + "_rejecting_" +
               std::to_string(info.param.outputs.size() - 1);
    });

TEST(ShuffleIndices, DrawsNothingBelowTwoElements) {
    for (std::size_t n : {0u, 1u}) {
        ScriptedEngine engine{{}};
        std::vector<std::int32_t> sequence(n, 7);
        shuffle_indices(engine, sequence);
        EXPECT_EQ(engine.drawn, 0u);
        EXPECT_EQ(sequence, std::vector<std::int32_t>(n, 7));
    }
}

TEST(ShuffleIndices, SwapsPositionKWithUniformBelowKPlusOne) {
    // k = 1: 5 % 2 = 1 (no swap); k = 2: 4 % 3 = 1 (swap 2, 1); k = 3: 8 % 4 = 0 (swap 3, 0).
    ScriptedEngine engine{{5u, 4u, 8u}};
    std::vector<std::int32_t> sequence{0, 1, 2, 3};
    shuffle_indices(engine, sequence);
    // The order goes from 0 1 2 3 to 0 2 1 3 at k = 2, then to 3 2 1 0 at k = 3.
    EXPECT_EQ(sequence, (std::vector<std::int32_t>{3, 2, 1, 0}));
    EXPECT_EQ(engine.drawn, 3u);
}

TEST(ShuffleIndices, IsAPermutation) {
    std::mt19937 rng(9u);
    std::vector<std::int32_t> sequence(1000);
    for (int i = 0; i < 1000; ++i) sequence[i] = i;
    shuffle_indices(rng, sequence);
    std::vector<bool> seen(1000, false);
    for (std::int32_t v : sequence) seen.at(v) = true;
    // With 1000 elements, 1000 distinct marks mean that no value was lost or repeated; at() throws
    // for one out of range.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1000);
}

}  // namespace
}  // namespace vornix::core
