#include <gtest/gtest.h>

#include <type_traits>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/adam.h"
#include "core/sgd.h"
#include "bit_equal.h"
#include "failing_new.h"

namespace vornix::core {
namespace {

using vornix::testing::bit_equal;

// The gradient is set whether or not the tensor is tracked, so a frozen tensor carries one that a
// faulty step would visibly apply.
Tensor scalar(float value, float grad, bool requires_grad = true) {
    Tensor t(Matrix::Constant(1, 1, value), requires_grad);
    t.grad = Matrix::Constant(1, 1, grad);
    return t;
}

TEST(SGD, StepsValueMinusGradTimesRateAndKeepsTheGradient) {
    Tensor p = scalar(1.0f, 2.0f);
    SGD sgd(0.1f);
    sgd.set_parameters({&p});
    sgd.step();
    EXPECT_EQ(p.value(0, 0), 0.8f);
    EXPECT_EQ(p.grad(0, 0), 2.0f);
}

// A new list replaces the old one, so a stays at 1. Handing the optimizer its own list must also
// work, although source and destination are then the same vector; b still moves just once, from 1
// to 0.5.
TEST(SGD, SkipsUntrackedTensorsAndStepsOnlyTheLatestList) {
    Tensor a = scalar(1.0f, 1.0f);
    Tensor b = scalar(1.0f, 1.0f);
    Tensor frozen = scalar(1.0f, 5.0f, false);
    SGD sgd(0.5f);
    sgd.step();  // no list yet: nothing to do
    sgd.set_parameters({&a});
    sgd.set_parameters({&b, &frozen});
    sgd.set_parameters(sgd.params);
    sgd.step();
    EXPECT_EQ(a.value(0, 0), 1.0f);
    EXPECT_EQ(b.value(0, 0), 0.5f);
    EXPECT_EQ(frozen.value(0, 0), 1.0f);
    EXPECT_EQ(SGD().learning_rate, 0.01f);
}

// With a constant gradient of 1 both bias-corrected moments stay at 1, so each step subtracts
// 0.001 * 1 / (1 + 1e-8), which is the rate itself in float.
TEST(Adam, ConstantUnitGradientSubtractsTheLearningRateEachStep) {
    Tensor p = scalar(1.0f, 1.0f);
    Adam adam;
    adam.set_parameters({&p});
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.999f);
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.998f);
    adam.step();
    // Written as a subtraction to repeat the rounding of the step, since a literal 0.997f need not
    // have the same bits.
    EXPECT_EQ(p.value(0, 0), 0.998f - 0.001f);
}

// On the first step the corrected moments are g and g squared, so their ratio is just the sign of
// g: a gradient of -2 raises the value by 0.001. For a zero gradient the small constant in the
// divisor turns 0 / 0 into 0.
TEST(Adam, FirstStepMovesByTheRateAgainstTheGradient) {
    Tensor p = scalar(1.0f, -2.0f);
    Tensor still = scalar(3.0f, 0.0f);
    Tensor frozen = scalar(1.0f, 4.0f, false);
    Adam adam;
    adam.set_parameters({&p, &still, &frozen});
    adam.step();
    EXPECT_EQ(p.value(0, 0), 1.001f);
    EXPECT_EQ(still.value(0, 0), 3.0f) << "a zero gradient history does not move";
    EXPECT_EQ(frozen.value(0, 0), 1.0f);
}

TEST(Adam, SetParametersRestartsTheBiasCorrection) {
    Tensor p = scalar(1.0f, 1.0f);
    Adam adam;
    // Had this count survived set_parameters, the next step would use the corrections for t = 2
    // with moments from one gradient, and would move p by about 0.00074 instead of 0.001.
    adam.step();  // an empty list still counts the step
    adam.set_parameters({&p});
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.999f) << "the first step after set_parameters is a full-rate step";
    p.grad(0, 0) = -1.0f;
    adam.step();
    // Passing the current list again is a restart too. The opposite gradient of the step before
    // would otherwise still weigh in the moments.
    adam.set_parameters(adam.params);
    p.value(0, 0) = 1.0f;
    p.grad(0, 0) = 1.0f;
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.999f) << "moments are zeroed, so history is gone";
}

// Each allocation that goes through operator new: the new list's copy and the
// two moment lists (the moments' storage is Eigen's own).
TEST(Adam, FailedSetParametersLeavesListMomentsAndStepCountAsTheyWere) {
    // The loop lets 0, 1 and then 2 allocations succeed before one fails, which stops
    // set_parameters at a different stage each time.
    for (int failing_new = 0; failing_new < 3; ++failing_new) {
        SCOPED_TRACE(failing_new);
        Tensor trained = scalar(1.0f, 1.0f);
        Tensor reference = scalar(1.0f, 1.0f);
        Tensor other = scalar(2.0f, 1.0f);
        Adam adam;
        // A twin that never meets a failure shows where the interrupted optimizer should end up.
        Adam uninterrupted;
        adam.set_parameters({&trained});
        uninterrupted.set_parameters({&reference});
        adam.step();
        uninterrupted.step();
        vornix::testing::fail_allocation_after(failing_new);
        EXPECT_THROW(adam.set_parameters({&trained, &other}), std::bad_alloc);
        // Switched off straight after the call, because the checks that follow may allocate
        // themselves.
        vornix::testing::fail_allocation_after(-1);
        ASSERT_EQ(adam.params.size(), 1u);
        EXPECT_EQ(adam.params[0], &trained);
        adam.step();
        uninterrupted.step();
        // A restarted count would read 1 here. Moments cleared under a kept count would instead
        // show in the comparison of values, as the corrections would no longer fit them.
        EXPECT_EQ(adam.step_count(), 2);
        EXPECT_EQ(trained.value(0, 0), reference.value(0, 0));
        EXPECT_EQ(other.value(0, 0), 2.0f);
    }
}

TEST(SGD, FailedSetParametersKeepsTheList) {
    Tensor p = scalar(1.0f, 1.0f);
    Tensor q = scalar(2.0f, 1.0f);
    SGD sgd(0.5f);
    sgd.set_parameters({&p});
    // The very first allocation fails, so the old list must not have been given up before the new
    // one is ready.
    vornix::testing::fail_allocation_after(0);
    EXPECT_THROW(sgd.set_parameters({&p, &q}), std::bad_alloc);
    vornix::testing::fail_allocation_after(-1);
    sgd.step();
    EXPECT_EQ(p.value(0, 0), 0.5f);  // 1 - 1 * 0.5
    EXPECT_EQ(q.value(0, 0), 2.0f);
}

template <class O>
class ClearingStep : public ::testing::Test {};
using Optimizers = ::testing::Types<SGD, Adam>;
// Runs the test body once for each optimizer type, with TypeParam standing for the type.
TYPED_TEST_SUITE(ClearingStep, Optimizers);

// As fit uses it: step_and_clear_gradients steps as step does and then as the
// next mini-batch needs, with every listed gradient at zero. A tensor listed
// twice is stepped twice with its gradient; a frozen one keeps its gradient.
TYPED_TEST(ClearingStep, StepsAsStepDoesAndLeavesTheListedGradientsAtZero) {
    Tensor a = scalar(1.0f, 2.0f), b = scalar(3.0f, -1.0f), frozen = scalar(5.0f, 4.0f, false);
    // Each optimizer gets tensors of its own with equal starting values, so the two runs cannot
    // influence each other.
    Tensor a2 = a, b2 = b, frozen2 = frozen;
    TypeParam stepping, clearing;
    // Because a is listed twice, its gradient may be cleared only after the second use; clearing
    // it at the first would make the second step work with zero.
    stepping.set_parameters({&a, &b, &a, &frozen});
    clearing.set_parameters({&a2, &b2, &a2, &frozen2});
    for (int batch = 1; batch <= 3; ++batch) {
        stepping.step();
        a.grad.setZero();
        b.grad.setZero();
        clearing.step_and_clear_gradients();
        EXPECT_TRUE(bit_equal(a2.value, a.value)) << "batch " << batch;
        EXPECT_TRUE(bit_equal(b2.value, b.value)) << "batch " << batch;
        EXPECT_EQ(a2.grad(0, 0), 0.0f);
        EXPECT_EQ(b2.grad(0, 0), 0.0f);
        EXPECT_EQ(frozen2.grad(0, 0), 4.0f);
        EXPECT_EQ(frozen2.value(0, 0), 5.0f);
        // Both runs get the same new gradient. The frozen tensor is left out, so its 4 has to
        // survive all three batches.
        a.grad(0, 0) = a2.grad(0, 0) = 0.5f * static_cast<float>(batch);
        b.grad(0, 0) = b2.grad(0, 0) = -2.0f / static_cast<float>(batch);
    }
    // Two optimizers that did nothing would agree as well; this rules that out for the stepping
    // one, and the comparisons above then cover the other.
    EXPECT_NE(a.value(0, 0), 1.0f);
}

// The last entries are found once per list: a list changed between steps
// (set_parameters, or the public list written directly) is looked at again.
// Written directly, [a, b] loses its repeat of a: the gradient of a must
// then be cleared by its only entry, and b's kept by none until its turn.
TYPED_TEST(ClearingStep, AListChangedBetweenStepsClearsByItsOwnLastEntries) {
    Tensor a = scalar(1.0f, 2.0f), b = scalar(3.0f, -1.0f);
    TypeParam optimizer;
    optimizer.set_parameters({&a, &b, &a});
    optimizer.step_and_clear_gradients();
    EXPECT_EQ(a.grad(0, 0), 0.0f);
    EXPECT_EQ(b.grad(0, 0), 0.0f);
    a.grad(0, 0) = 1.0f;
    b.grad(0, 0) = 1.0f;
    optimizer.params = {&b, &a, &b};  // a once, b twice: b's gradient must survive its first entry
    const float b_before = b.value(0, 0);
    optimizer.step_and_clear_gradients();
    EXPECT_EQ(a.grad(0, 0), 0.0f);
    EXPECT_EQ(b.grad(0, 0), 0.0f);
    TypeParam twice;  // b stepped twice with gradient 1, from the same state
    Tensor b2 = scalar(b_before, 1.0f);
    twice.set_parameters({&b2, &b2});
    twice.step();
    EXPECT_NE(b.value(0, 0), b_before);
    // SGD keeps no state, so two steps of b from the same value agree bit for bit.
    if constexpr (std::is_same_v<TypeParam, SGD>) {
        EXPECT_TRUE(bit_equal(b2.value, b.value));
    }
}

// Past 2^31 steps a 32-bit count would wrap to a negative one, whose bias
// corrections 1 - beta^t are -inf and make every update zero. Past 2^31 both
// corrections are 1 in single precision, so a step from zero moments with
// gradient g moves the value by lr * (0.1 g) / (sqrt(0.001 g^2) + eps).
TEST(Adam, StepsPastTwoToTheThirtyFirstStillUpdate) {
    Tensor p = scalar(1.0f, 1.0f);
    Adam adam;
    adam.set_parameters({&p});
    // This is 2147483647, the largest 32-bit count, so the next step is the first one that needs a
    // wider type.
    const std::int64_t last_int32_step = (std::int64_t(1) << 31) - 1;
    // Zero moments keep the expected result short: only the new gradient enters it.
    adam.restore_state({last_int32_step, {{Matrix::Zero(1, 1)}, {Matrix::Zero(1, 1)}}});
    adam.step();
    EXPECT_EQ(adam.step_count(), last_int32_step + 1);
    // The products follow the order of the step's own float arithmetic, so the result can be
    // compared exactly. The move is about 0.001 * 0.1 / 0.0316, or 0.0032.
    const float m = (1.0f - 0.9f) * 1.0f;
    const float v = (1.0f * 1.0f) * (1.0f - 0.999f);
    const float root = static_cast<float>(std::sqrt(static_cast<double>(v)));
    EXPECT_EQ(p.value(0, 0), 1.0f - (m * 0.001f) / (root + 1e-8f));
}

// The step's formula with every division written out, in the arithmetic the
// engine promises (a double square root rounded to float).
float adam_reference(float value, float g, float& m, float& v, std::int64_t t) {
    // The float constants are widened before the power is taken; starting from the double 0.9
    // would give slightly different corrections. At t = 1 they are about 0.1 and 0.001.
    const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(0.9f), static_cast<double>(t)));
    const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(0.999f), static_cast<double>(t)));
    // Both moments are updated through their references, so the caller ends up with the expected
    // moments as well as the returned value.
    m = (1.0f - 0.9f) * g + 0.9f * m;
    v = (g * g) * (1.0f - 0.999f) + 0.999f * v;
    const float root = static_cast<float>(std::sqrt(static_cast<double>(v / c2)));
    return value - ((m / c1) * 0.001f) / (root + 1e-8f);
}

// Before and after each bias correction rounds to one (the first from step
// 165, the second from step 17,321), on a tensor large enough to be split
// over threads, with moments and gradients from subnormal to large.
class AdamCorrections : public ::testing::TestWithParam<std::int64_t> {};

// Restores a chosen step count with made-up moments, takes one step and compares values and both
// moments with the scalar formula. The restored count is the number of steps already done, so the
// formula is evaluated at before + 1.
TEST_P(AdamCorrections, StepMatchesTheWrittenOutFormulaBitForBit) {
    const std::int64_t before = GetParam();
    const Eigen::Index n = Eigen::Index(1) << 19;
    Tensor p(Matrix(1, n), true);
    p.grad = Matrix(1, n);
    Matrix m(1, n), v(1, n);
    std::uint32_t state = 12345;
    // A small generator whose unsigned arithmetic wraps by definition, so the data is the same on
    // each run. The top 24 bits fit a float exactly; divided by 2^24 and lowered by 0.5 they give
    // a value from -0.5 up to but not including 0.5, times the scale.
    auto next = [&state](float scale) {
        state = state * 1664525u + 1013904223u;
        return scale * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    };
    for (Eigen::Index k = 0; k < n; ++k) {
        // The exponent runs from -140, below the normal float range, to 59. At the top the squared
        // scale is 2^118, so the squares stay finite.
        const float scale = std::ldexp(1.0f, static_cast<int>(k % 200) - 140);
        p.value(0, k) = next(1.0f);
        p.grad(0, k) = next(scale);
        m(0, k) = next(scale);
        // The second moment averages squares and cannot be negative, hence the absolute value. For
        // the smallest scales the square underflows to zero, which covers that case too.
        v(0, k) = std::abs(next(scale * scale));
    }
    // The expected values have to be computed before the step, which overwrites p.value.
    Matrix expected = p.value, m_ref = m, v_ref = v;
    for (Eigen::Index k = 0; k < n; ++k)
        expected(0, k) = adam_reference(p.value(0, k), p.grad(0, k), m_ref(0, k), v_ref(0, k), before + 1);

    // The step that clears the gradients as it reads them gives the same bits.
    Tensor q = p;
    Adam adam, clearing;
    adam.set_parameters({&p});
    // The optimizer works on copies of m and v, so the same starting moments can be given to the
    // second optimizer below.
    adam.restore_state({before, {{m}, {v}}});
    adam.step();
    clearing.set_parameters({&q});
    clearing.restore_state({before, {{m}, {v}}});
    clearing.step_and_clear_gradients();
    for (const Adam* stepped : {&adam, &clearing}) {
        const OptimizerState after = stepped->state();
        EXPECT_TRUE(bit_equal(after.moments[0][0], m_ref));
        EXPECT_TRUE(bit_equal(after.moments[1][0], v_ref));
    }
    EXPECT_TRUE(bit_equal(p.value, expected));
    EXPECT_TRUE(bit_equal(q.value, expected));
    EXPECT_TRUE(bit_equal(q.grad, Matrix::Zero(1, n)));
}

// Each value is one less than the step tested: 163 and 164 lead to steps 164 and 165, on either
// side of the point where the first correction becomes 1.
INSTANTIATE_TEST_SUITE_P(StepCounts, AdamCorrections, ::testing::Values(0, 163, 164, 17319, 17320, 1000000));

// The step takes its square root in single precision and promises the bits of
// one taken in double and rounded to float. Every non-negative float is tried,
// subnormals and infinity included.
TEST(Adam, SinglePrecisionSquareRootEqualsTheRoundedDoubleOneForEveryFloat) {
    std::uint64_t differing = 0;
    // Counting the bit pattern upwards visits the non-negative floats in order, from zero to the
    // pattern of infinity. The bound lies well below the largest 32-bit number, so the loop ends.
    for (std::uint32_t bits = 0; bits <= 0x7f800000u; ++bits) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        // The comparison adds 0 or 1. A single expectation after the loop replaces more than two
        // billion of them.
        differing += std::sqrt(x) != static_cast<float>(std::sqrt(static_cast<double>(x)));
    }
    EXPECT_EQ(differing, 0u);
}

// Binding again moves ownership, and the optimizer does not keep its owner alive: resetting the
// last pointer ends the binding.
TEST(Optimizer, BindingRemembersItsOwnerOnlyWhileTheOwnerLives) {
    Tensor p = scalar(1.0f, 1.0f);
    SGD sgd;
    auto owner = std::make_shared<int>(0);
    auto other = std::make_shared<int>(1);
    EXPECT_FALSE(sgd.is_bound_to(owner.get()));
    sgd.bind({&p}, owner);
    EXPECT_TRUE(sgd.is_bound_to(owner.get()));
    EXPECT_FALSE(sgd.is_bound_to(other.get()));
    sgd.bind({&p}, other);
    EXPECT_FALSE(sgd.is_bound_to(owner.get()));
    // The address is saved before the object goes. A query with it must fail, or a later object
    // placed at the same address would pass for the owner.
    const void* gone = other.get();
    other.reset();
    EXPECT_FALSE(sgd.is_bound_to(gone));
}

// Two tensors of shapes (2, 3) and (1, 3) with fixed values and gradients.
struct TwoParameters {
    Tensor w{Matrix(Matrix::Constant(2, 3, 0.5f)), true};
    Tensor b{Matrix(Matrix::Constant(1, 3, -0.25f)), true};
    // The pointers lead into this object, so it must stay in place while an optimizer uses the
    // list.
    std::vector<Tensor*> list() { return {&w, &b}; }
    void set_gradients(float scale) {
        // The base values are written afresh before scaling, so calls do not build on each other:
        // scale 3 gives 3, -6, 9 in the first row whatever came before.
        w.grad << 1, -2, 3, -4, 5, -6;
        w.grad *= scale;
        b.grad << 0.5f, 0.0f, -0.5f;
        b.grad *= scale;
    }
};

// Three steps, a snapshot, then three more on the original and on a copy restored from it. The
// gradients change with each step, so lost moments or a wrong count would make the values part.
TEST(Adam, RestoredStateContinuesBitForBitAsTheOriginal) {
    TwoParameters original;
    Adam adam(0.01f);
    adam.set_parameters(original.list());
    for (int k = 1; k <= 3; ++k) {
        original.set_gradients(static_cast<float>(k));
        adam.step();
    }
    const OptimizerState saved = adam.state();
    ASSERT_EQ(saved.step_count, 3);
    // The outer index is the kind of moment, the inner one the parameter in list order.
    ASSERT_EQ(saved.moments.size(), 2u);
    EXPECT_EQ(saved.moments[0][0].rows(), 2);
    EXPECT_EQ(saved.moments[1][1].cols(), 3);

    TwoParameters copy;
    copy.w.value = original.w.value;
    copy.b.value = original.b.value;
    Adam resumed(0.01f);
    resumed.set_parameters(copy.list());
    // Moments may come flat, as a row of the same values.
    OptimizerState flat = saved;
    for (auto& kind : flat.moments) {
        // The inner copy lives until the end of the statement, so the map still has data to read
        // while m is resized from (2, 3) to (1, 6).
        for (Matrix& m : kind) m = Eigen::Map<const Matrix>(Matrix(m).data(), 1, m.size());
    }
    // The count must come back with the moments, because step 4 would otherwise be corrected as if
    // it were step 1.
    resumed.restore_state(flat);
    for (int k = 4; k <= 6; ++k) {
        original.set_gradients(static_cast<float>(k));
        copy.set_gradients(static_cast<float>(k));
        adam.step();
        resumed.step();
    }
    EXPECT_EQ(copy.w.value, original.w.value);
    EXPECT_EQ(copy.b.value, original.b.value);
    EXPECT_EQ(resumed.state().step_count, 6);
}

// SGD reports zero steps even after stepping, since its result does not depend on a count. Adam
// has its zero moments in the parameters' shapes as soon as a list is set.
TEST(Optimizer, FreshAndStatelessOptimizersReportNoSteps) {
    TwoParameters p;
    SGD sgd;
    sgd.set_parameters(p.list());
    sgd.step();
    EXPECT_EQ(sgd.state().step_count, 0);
    EXPECT_TRUE(sgd.state().moments.empty());
    Adam adam;
    adam.set_parameters(p.list());
    const OptimizerState fresh = adam.state();
    EXPECT_EQ(fresh.step_count, 0);
    EXPECT_EQ(fresh.moments[0][0], Matrix::Zero(2, 3));
    EXPECT_EQ(fresh.moments[1][1], Matrix::Zero(1, 3));
}

struct StateRefusal {
    const char* name;
    bool adam;
    OptimizerState state;
    const char* message;
};

// The first moment of w is flat by default, which is accepted as long as it has 6 values; passing
// 5 makes it one short and leaves the rest valid.
OptimizerState adam_state(std::int64_t steps, Eigen::Index first_w_size = 6) {
    return {steps, {{Matrix::Zero(1, first_w_size), Matrix::Zero(1, 3)}, {Matrix::Zero(2, 3), Matrix::Zero(1, 3)}}};
}

class OptimizerStateRefusal : public ::testing::TestWithParam<StateRefusal> {};

TEST_P(OptimizerStateRefusal, NamesWhatDiffersAndChangesNothing) {
    const StateRefusal& c = GetParam();
    TwoParameters p;
    std::unique_ptr<Optimizer> optimizer;
    if (c.adam) {
        optimizer = std::make_unique<Adam>();
    } else {
        optimizer = std::make_unique<SGD>();
    }
    optimizer->set_parameters(p.list());
    p.set_gradients(1.0f);
    // One step first gives Adam a count of 1 and non-zero moments, so a restore that cleared or
    // partly replaced them before refusing would be caught.
    optimizer->step();
    const OptimizerState before = optimizer->state();
    try {
        optimizer->restore_state(c.state);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(optimizer->state().step_count, before.step_count);
    EXPECT_EQ(optimizer->state().moments, before.moments);
}

INSTANTIATE_TEST_SUITE_P(
    States, OptimizerStateRefusal,
    ::testing::Values(StateRefusal{"adam_negative_steps", true, adam_state(-1),
                                   "Optimizer state step count must be between 0 and 9223372036854775807, got -1."},
                      StateRefusal{"adam_one_kind_of_moment",
                                   true,
                                   {1, {{Matrix::Zero(2, 3), Matrix::Zero(1, 3)}}},
                                   "Optimizer state holds 1 kinds of moment; this optimizer keeps 2."},
                      StateRefusal{"adam_a_moment_short",
                                   true,
                                   {1, {{Matrix::Zero(2, 3)}, {Matrix::Zero(2, 3)}}},
                                   "Optimizer state holds 1 matrices of moment 0 for a list of 2 parameters."},
                      StateRefusal{
                          "adam_a_value_short", true, adam_state(1, 5),
                          "Optimizer state moment 0 of parameter 0 holds 5 values; the parameter has shape (2, 3)."},
                      StateRefusal{"sgd_with_steps",
                                   false,
                                   {2, {}},
                                   "Optimizer state step count must be 0 for an optimizer that keeps no state, got 2."},
                      StateRefusal{"sgd_with_moments", false, adam_state(0),
                                   "Optimizer state holds 2 kinds of moment; this optimizer keeps 0."}),
    [](const auto& info) { return std::string(info.param.name); });

// Ownership may change only once the new list is in place. Otherwise the optimizer would answer to
// the new owner while still holding the parameters of the old one.
TEST(Optimizer, FailedBindKeepsTheOwner) {
    Tensor p = scalar(1.0f, 1.0f);
    Adam adam;
    auto owner = std::make_shared<int>(0);
    auto other = std::make_shared<int>(1);
    adam.bind({&p}, owner);
    vornix::testing::fail_allocation_after(0);
    EXPECT_THROW(adam.bind({&p}, other), std::bad_alloc);
    vornix::testing::fail_allocation_after(-1);
    EXPECT_TRUE(adam.is_bound_to(owner.get()));
    EXPECT_FALSE(adam.is_bound_to(other.get()));
}

}  // namespace
}  // namespace vornix::core
