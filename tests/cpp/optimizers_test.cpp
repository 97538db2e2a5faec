#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/adam.h"
#include "core/sgd.h"

// Lets a test make the n-th following operator new fail.
namespace {
std::atomic<int> news_before_failure{-1};
}

void* operator new(std::size_t size) {
    if (news_before_failure.load() >= 0 && news_before_failure.fetch_sub(1) == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vornix::core {
namespace {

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

TEST(Adam, ConstantUnitGradientSubtractsTheLearningRateEachStep) {
    Tensor p = scalar(1.0f, 1.0f);
    Adam adam;
    adam.set_parameters({&p});
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.999f);
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.998f);
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.998f - 0.001f);
}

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
    adam.step();  // an empty list still counts the step
    adam.set_parameters({&p});
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.999f) << "the first step after set_parameters is a full-rate step";
    p.grad(0, 0) = -1.0f;
    adam.step();
    adam.set_parameters(adam.params);
    p.value(0, 0) = 1.0f;
    p.grad(0, 0) = 1.0f;
    adam.step();
    EXPECT_EQ(p.value(0, 0), 0.999f) << "moments are zeroed, so history is gone";
}

// Each allocation that goes through operator new: the new list's copy and the
// two moment lists (the moments' storage is Eigen's own). A table in one test,
// since a parameterised suite's registration in this file, which replaces
// operator new, sets off GCC's mismatched new/delete warning.
TEST(Adam, FailedSetParametersLeavesListMomentsAndStepCountAsTheyWere) {
    for (int failing_new = 0; failing_new < 3; ++failing_new) {
        SCOPED_TRACE(failing_new);
        Tensor trained = scalar(1.0f, 1.0f);
        Tensor reference = scalar(1.0f, 1.0f);
        Tensor other = scalar(2.0f, 1.0f);
        Adam adam;
        Adam uninterrupted;
        adam.set_parameters({&trained});
        uninterrupted.set_parameters({&reference});
        adam.step();
        uninterrupted.step();
        news_before_failure = failing_new;
        EXPECT_THROW(adam.set_parameters({&trained, &other}), std::bad_alloc);
        news_before_failure = -1;
        ASSERT_EQ(adam.params.size(), 1u);
        EXPECT_EQ(adam.params[0], &trained);
        adam.step();
        uninterrupted.step();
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
    news_before_failure = 0;
    EXPECT_THROW(sgd.set_parameters({&p, &q}), std::bad_alloc);
    news_before_failure = -1;
    sgd.step();
    EXPECT_EQ(p.value(0, 0), 0.5f);  // 1 - 1 * 0.5
    EXPECT_EQ(q.value(0, 0), 2.0f);
}

// 2^31 steps overflow a 32-bit count, after which every correction would be
// computed from a negative step. Steps on an empty list only count.
TEST(Adam, StepCountGoesPastTwoToTheThirtyFirst) {
    Adam adam;
    const std::int64_t steps = (std::int64_t(1) << 31) + 3;
    for (std::int64_t i = 0; i < steps; ++i) adam.step();
    EXPECT_EQ(adam.step_count(), steps);
}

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
    const void* gone = other.get();
    other.reset();
    EXPECT_FALSE(sgd.is_bound_to(gone));
}

TEST(Optimizer, FailedBindKeepsTheOwner) {
    Tensor p = scalar(1.0f, 1.0f);
    Adam adam;
    auto owner = std::make_shared<int>(0);
    auto other = std::make_shared<int>(1);
    adam.bind({&p}, owner);
    news_before_failure = 0;
    EXPECT_THROW(adam.bind({&p}, other), std::bad_alloc);
    news_before_failure = -1;
    EXPECT_TRUE(adam.is_bound_to(owner.get()));
    EXPECT_FALSE(adam.is_bound_to(other.get()));
}

}  // namespace
}  // namespace vornix::core
