#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/adam.h"
#include "core/l2_regularizer.h"
#include "core/model.h"
#include "core/mse_loss.h"
#include "core/random.h"
#include "core/sgd.h"
#include "layers/dense_layer.h"
#include "layers/relu_layer.h"
#include "layers/sequential.h"

namespace vornix::core {
namespace {

using layers::DenseLayer;
using layers::ReLULayer;
using layers::Sequential;

// 12 samples of 3 features and 2 targets.
struct Data {
    Matrix X = Matrix::Zero(12, 3);
    Matrix y = Matrix::Zero(12, 2);
    // Row 4, for example, becomes X = (0.4, 0.2, 0) with y = (0, -1): two sloping columns and one
    // that cycles through -1, 0, 1.
    Data() {
        for (int i = 0; i < 12; ++i) {
            X.row(i) << 0.1f * i, -0.2f * i + 1.0f, (i % 3) - 1.0f;
            y.row(i) << 0.5f * i - 2.0f, (i % 2) ? 1.0f : -1.0f;
        }
    }
};

void fit(Model& model, const Data& data, int epochs) { model.fit(data.X, data.y, epochs, 5, 0.0f, 1000, false); }

// A copy of a dense layer made from its values, as a saved state would give.
std::shared_ptr<DenseLayer> copy_of(const DenseLayer& layer) {
    return std::make_shared<DenseLayer>(layer.get_weights(), layer.get_bias());
}

TEST(ModelState, OfAFreshModelIsItsLayersAlone) {
    Model model(std::make_shared<Sequential>());
    const auto dense = std::make_shared<DenseLayer>(3, 2);
    model.add(dense);
    model.add(dense);
    const ModelState state = model.state();
    EXPECT_EQ(state.layers, (std::vector<std::shared_ptr<Layer>>{dense, dense}));
    EXPECT_FALSE(state.optimizer || state.loss || state.regularizer || state.training);
    const std::shared_ptr<Model> rebuilt = Model::from_state(state, std::make_shared<Sequential>());
    EXPECT_EQ(rebuilt->state().layers, state.layers);
    Data data;
    EXPECT_THROW(fit(*rebuilt, data, 1), std::runtime_error) << "an uncompiled model comes back uncompiled";
}

// The parameter picks the optimizer: true for Adam, which has moments and a step count to carry
// over, false for SGD, which has neither.
class ResumeFromState : public ::testing::TestWithParam<bool> {};

TEST_P(ResumeFromState, TrainsOnBitForBitAsTheOriginalWould) {
    const bool adam = GetParam();
    const Data data;
    set_seed(3);
    auto first = std::make_shared<DenseLayer>(3, 4);
    auto second = std::make_shared<DenseLayer>(4, 2);
    Model original(std::make_shared<Sequential>());
    original.add(first);
    original.add(std::make_shared<ReLULayer>());
    original.add(second);
    std::shared_ptr<Optimizer> optimizer;
    if (adam) {
        optimizer = std::make_shared<Adam>(0.01f);
    } else {
        optimizer = std::make_shared<SGD>(0.01f);
    }
    original.compile(optimizer, std::make_shared<MSELoss>(), std::make_shared<L2Regularizer>(0.01f));
    fit(original, data, 4);

    ModelState state = original.state();
    ASSERT_TRUE(state.training);
    EXPECT_EQ(state.training->positions, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(state.training->optimizer_state.step_count, adam ? 4 * 3 : 0);  // 3 batches of at most 5 of 12
    auto first_copy = copy_of(*first);
    auto second_copy = copy_of(*second);
    state.layers = {first_copy, std::make_shared<ReLULayer>(), second_copy};
    if (adam) {
        state.optimizer = std::make_shared<Adam>(0.01f);
    } else {
        state.optimizer = std::make_shared<SGD>(0.01f);
    }
    const std::shared_ptr<Model> resumed = Model::from_state(state, std::make_shared<Sequential>());

    set_seed(11);
    fit(original, data, 3);
    set_seed(11);
    fit(*resumed, data, 3);
    EXPECT_EQ(first_copy->get_weights(), first->get_weights());
    EXPECT_EQ(second_copy->get_bias(), second->get_bias());
}

INSTANTIATE_TEST_SUITE_P(Optimizers, ResumeFromState, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Adam" : "SGD"; });

TEST(ModelState, AListMissingLaterNestedLayersComesBackWithoutThem) {
    const Data data;
    auto nested = std::make_shared<Sequential>();
    nested->add(std::make_shared<DenseLayer>(3, 3));
    Model original(std::make_shared<Sequential>());
    original.add(nested);
    original.add(std::make_shared<DenseLayer>(3, 2));
    original.compile(std::make_shared<Adam>(0.01f), std::make_shared<MSELoss>(), nullptr);
    auto late = std::make_shared<DenseLayer>(3, 3);
    nested->add(late);  // after compile: its parameters are not in the optimizer's list
    fit(original, data, 2);
    const Matrix late_weights = late->get_weights();

    ModelState state = original.state();
    ASSERT_TRUE(state.training);
    EXPECT_EQ(state.training->positions, (std::vector<std::size_t>{0, 1, 4, 5}));
    state.optimizer = std::make_shared<Adam>(0.01f);
    const std::shared_ptr<Model> resumed = Model::from_state(state, std::make_shared<Sequential>());
    fit(*resumed, data, 2);
    EXPECT_EQ(late->get_weights(), late_weights) << "the layer outside the list is never stepped";
}

TEST(ModelState, AnOptimizerSinceCompiledElsewhereIsAttachedButNotHandedOver) {
    const Data data;
    auto optimizer = std::make_shared<SGD>();
    Model first(std::make_shared<Sequential>());
    first.add(std::make_shared<DenseLayer>(3, 2));
    first.compile(optimizer, std::make_shared<MSELoss>(), nullptr);
    Model second(std::make_shared<Sequential>());
    second.add(std::make_shared<DenseLayer>(3, 2));
    second.compile(optimizer, std::make_shared<MSELoss>(), nullptr);

    const ModelState state = first.state();
    EXPECT_EQ(state.optimizer, optimizer);
    EXPECT_FALSE(state.training);
    const std::shared_ptr<Model> rebuilt = Model::from_state(state, std::make_shared<Sequential>());
    try {
        fit(*rebuilt, data, 1);
        FAIL() << "fit ran with another model's list";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Optimizer is bound to another model; compile this model again.");
    }
    fit(second, data, 1);  // still second's
}

TEST(ModelState, AnOptimizerServingALiveModelStaysWithIt) {
    // What a shallow copy does: the same components, the original still alive.
    const Data data;
    auto optimizer = std::make_shared<Adam>();
    Model original(std::make_shared<Sequential>());
    original.add(std::make_shared<DenseLayer>(3, 2));
    original.compile(optimizer, std::make_shared<MSELoss>(), nullptr);
    fit(original, data, 1);
    const ModelState state = original.state();
    const std::shared_ptr<Model> copy = Model::from_state(state, std::make_shared<Sequential>());
    EXPECT_THROW(fit(*copy, data, 1), std::runtime_error);
    EXPECT_EQ(optimizer->state().step_count, 3);
    fit(original, data, 1);
    EXPECT_EQ(optimizer->state().step_count, 6);
}

TEST(ModelState, IsRefusedWhileAnotherCallHoldsTheModelOrItsOptimizer) {
    auto optimizer = std::make_shared<Adam>();
    Model model(std::make_shared<Sequential>());
    model.add(std::make_shared<DenseLayer>(3, 2));
    model.compile(optimizer, std::make_shared<MSELoss>(), nullptr);
    {
        CallMarks stepping("fit");  // as a fit of another model holding the optimizer would
        stepping.take(optimizer->gate(), CallGate::Mode::exclusive, "the", "Adam", " optimizer it uses");
        try {
            model.state();
            FAIL() << "read the moments while they were being stepped";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "state refused: the Adam optimizer it uses is in use by another call in another thread.");
        }
    }
    EXPECT_TRUE(model.state().training) << "free again once the other call is done";
}

struct FromStateRefusal {
    const char* name;
    // Edits a valid state in place. Being a plain function pointer, it accepts lambdas without
    // captures only.
    void (*spoil)(ModelState&);
    const char* message;
};

class ModelFromStateRefusal : public ::testing::TestWithParam<FromStateRefusal> {};

TEST_P(ModelFromStateRefusal, NamesTheFaultAndLeavesTheOptimizerAsItWas) {
    Model original(std::make_shared<Sequential>());
    original.add(std::make_shared<DenseLayer>(3, 2));
    original.compile(std::make_shared<Adam>(), std::make_shared<MSELoss>(), nullptr);
    ModelState state = original.state();
    auto fresh = std::make_shared<Adam>();
    state.optimizer = fresh;
    GetParam().spoil(state);
    try {
        Model::from_state(state, std::make_shared<Sequential>());
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_FALSE(fresh->is_bound());
    EXPECT_TRUE(fresh->params.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModelFromStateRefusal,
    ::testing::Values(
        FromStateRefusal{"empty_layer", [](ModelState& s) { s.layers.push_back(nullptr); },
                         "Model.add expects a layer, got an empty pointer."},
        FromStateRefusal{"loss_without_optimizer",
                         [](ModelState& s) {
                             s.optimizer.reset();
                             s.training.reset();
                         },
                         "Model state must hold an optimizer and a loss function (and perhaps a regularizer), or "
                         "none of them."},
        FromStateRefusal{"regularizer_alone",
                         [](ModelState& s) {
                             s.optimizer.reset();
                             s.loss.reset();
                             s.training.reset();
                             s.regularizer = std::make_shared<L2Regularizer>();
                         },
                         "Model state must hold an optimizer and a loss function (and perhaps a regularizer), or "
                         "none of them."},
        FromStateRefusal{"training_without_components",
                         [](ModelState& s) {
                             s.optimizer.reset();
                             s.loss.reset();
                         }, "Model state holds an optimizer state but no optimizer."},
        FromStateRefusal{"positions_repeated", [](ModelState& s) { s.training->positions = {1, 1}; },
                         "Model state lists parameter position 1 at entry 1; positions must increase and lie below "
                         "the model's 2 parameters."},
        FromStateRefusal{"position_beyond", [](ModelState& s) { s.training->positions = {0, 2}; },
                         "Model state lists parameter position 2 at entry 1; positions must increase and lie below "
                         "the model's 2 parameters."},
        FromStateRefusal{"moments_for_a_longer_list", [](ModelState& s) { s.training->positions = {0}; },
                         "Optimizer state holds 2 matrices of moment 0 for a list of 1 parameters."},
        FromStateRefusal{"moments_of_another_shape",
                         [](ModelState& s) { s.training->optimizer_state.moments[1][0] = Matrix::Zero(2, 2); },
                         "Optimizer state moment 1 of parameter 0 holds 4 values; the parameter has shape (3, 2)."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix::core
