// The training loop from C++: how fit cuts the shuffled samples into
// mini-batches, what it reports for a short last batch, when it stops early,
// and the refusals it makes before anything changes. The networks are tiny and
// their numbers small integers and powers of two, so every product and sum is
// exact and the expected values are written out as arithmetic.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/adam.h"
#include "core/model.h"
#include "core/mse_loss.h"
#include "core/prediction_blocks.h"
#include "core/random.h"
#include "core/sgd.h"
#include "layers/dense_layer.h"
#include "layers/sequential.h"

namespace vornix::core {
namespace {

constexpr float no_tolerance = -std::numeric_limits<float>::infinity();
constexpr std::int32_t never = std::numeric_limits<std::int32_t>::max();  // patience that never runs out

// Passes its input on unchanged and keeps the first column of every batch it
// sees, so a test can read which samples made up each mini-batch.
class BatchRecorder : public Layer {
public:
    Tensor* forward(Graph&, Tensor* input) override {
        // fit first checks the network's widths with a pass over no rows.
        if (input->value.rows() > 0) {
            const Matrix& x = input->value;
            batches.emplace_back(x.col(0).data(), x.col(0).data() + x.rows());
            inputs.push_back(x);
        }
        return input;
    }
    const char* kind() const override { return "BatchRecorder"; }

    std::vector<std::vector<float>> batches;
    std::vector<Matrix> inputs;  // every batch whole
};

// One column holding 0, 1, ..., rows - 1: each sample's value is its index.
Matrix sample_indices(Eigen::Index rows) {
    Matrix m(rows, 1);
    for (Eigen::Index i = 0; i < rows; ++i) m(i, 0) = static_cast<float>(i);
    return m;
}

// A DenseLayer(1, 1) with the given weight and bias.
std::shared_ptr<layers::DenseLayer> scalar_dense(float weight, float bias) {
    auto layer = std::make_shared<layers::DenseLayer>(1, 1);
    layer->parameters()[0]->value(0, 0) = weight;
    layer->parameters()[1]->value(0, 0) = bias;
    return layer;
}

// What fit writes to std::cout while the capture lives.
class CoutCapture {
public:
    CoutCapture() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* previous_;
};

// A progress line as fit prints it, for a loss computed here.
std::string progress_line(int epoch, float loss) {
    std::ostringstream line;
    line << "Epoch " << epoch << " | Loss: " << loss << "\n";
    return line.str();
}

// Seed 3's shuffle of five samples leaves the order (1, 3, 4, 0, 2) after the
// first epoch and (2, 1, 3, 4, 0) after the second; order[i] is the row that
// sample i moves to, so the rows hold samples 3, 0, 4, 1, 2 and then 4, 1, 0, 2, 3.
constexpr std::uint32_t shuffle_seed = 3;

TEST(ModelFit, SeedThreeShufflesFiveSamplesAsTheTestsAssume) {
    std::mt19937 rng(shuffle_seed);
    std::vector<std::int32_t> order{0, 1, 2, 3, 4};
    shuffle_indices(rng, order);
    EXPECT_EQ(order, (std::vector<std::int32_t>{1, 3, 4, 0, 2}));
    shuffle_indices(rng, order);
    EXPECT_EQ(order, (std::vector<std::int32_t>{2, 1, 3, 4, 0}));
}

struct Cutting {
    const char* name;
    std::int32_t batch_size;
    std::vector<std::vector<float>> batches;  // two epochs of five samples
};
void PrintTo(const Cutting& c, std::ostream* os) { *os << c.name; }

class BatchCutting : public ::testing::TestWithParam<Cutting> {};

TEST_P(BatchCutting, ConsecutiveRowsOfTheShuffledSamplesWithAShortLastBatch) {
    auto recorder = std::make_shared<BatchRecorder>();
    Model model(std::make_shared<layers::Sequential>());
    model.add(recorder);
    model.compile(std::make_shared<SGD>(), std::make_shared<MSELoss>(), nullptr);
    set_seed(shuffle_seed);
    model.fit(sample_indices(5), Matrix::Zero(5, 1), 2, GetParam().batch_size, no_tolerance, never, false);
    EXPECT_EQ(recorder->batches, GetParam().batches);
}

INSTANTIATE_TEST_SUITE_P(
    FiveSamples, BatchCutting,
    ::testing::Values(Cutting{"one_per_batch", 1, {{3}, {0}, {4}, {1}, {2}, {4}, {1}, {0}, {2}, {3}}},
                      Cutting{"two_and_a_short_one", 2, {{3, 0}, {4, 1}, {2}, {4, 1}, {0, 2}, {3}}},
                      Cutting{"three_and_a_short_two", 3, {{3, 0, 4}, {1, 2}, {4, 1, 0}, {2, 3}}},
                      Cutting{"all_in_one", 5, {{3, 0, 4, 1, 2}, {4, 1, 0, 2, 3}}},
                      Cutting{"batch_larger_than_the_data", 8, {{3, 0, 4, 1, 2}, {4, 1, 0, 2, 3}}}),
    [](const ::testing::TestParamInfo<Cutting>& info) { return std::string(info.param.name); });

// Batches large enough to be gathered by several threads hold, row for row,
// the samples the shuffle sends there, each with its own target: the targets
// are the inputs, so every batch's loss is 0 only if each row met its own.
TEST(ModelFit, LargeBatchesGatherEverySampleWithItsTarget) {
    const Eigen::Index n = 700, width = 300, batch = 512;  // 512 rows of 600 floats gathered in the first batch
    const Matrix X = Matrix::Random(n, width);
    auto recorder = std::make_shared<BatchRecorder>();
    Model model(std::make_shared<layers::Sequential>());
    model.add(recorder);
    model.compile(std::make_shared<SGD>(), std::make_shared<MSELoss>(), nullptr);
    set_seed(shuffle_seed);
    const CoutCapture out;
    model.fit(X, X, 1, batch, no_tolerance, never, true);

    std::mt19937 rng(shuffle_seed);
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    shuffle_indices(rng, order);
    std::vector<Eigen::Index> sample_at(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) sample_at[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = i;
    ASSERT_EQ(recorder->inputs.size(), 2u);
    for (Eigen::Index row = 0; row < n; ++row) {
        const Matrix& input = recorder->inputs[static_cast<std::size_t>(row / batch)];
        ASSERT_TRUE(input.row(row % batch) == X.row(sample_at[static_cast<std::size_t>(row)])) << "row " << row;
    }
    EXPECT_EQ(out.text(), progress_line(0, 0.0f));
}

TEST(ModelFit, ShortLastBatchIsAveragedOverItsOwnRowsAndCountsAsOneBatch) {
    // An identity network: each prediction is the sample's index, each target
    // 0, so a batch's loss is the mean of its indices squared.
    Model model(std::make_shared<layers::Sequential>());
    model.add(std::make_shared<BatchRecorder>());
    model.compile(std::make_shared<SGD>(), std::make_shared<MSELoss>(), nullptr);
    set_seed(shuffle_seed);
    CoutCapture output;
    model.fit(sample_indices(5), Matrix::Zero(5, 1), 2, 2, no_tolerance, never, true);
    // Epoch 0: batches (3, 0), (4, 1), (2); epoch 1: (4, 1), (0, 2), (3).
    const float first = ((9.0f + 0.0f) / 2 + (16.0f + 1.0f) / 2 + 4.0f / 1) / 3;  // 17 / 3, not 30 / 5
    const float second = ((16.0f + 1.0f) / 2 + (0.0f + 4.0f) / 2 + 9.0f / 1) / 3;  // 6.5
    EXPECT_EQ(output.text(), progress_line(0, first) + progress_line(1, second));
}

// Counts the mini-batches fit starts, through its cancellation check.
struct BatchCounter {
    int started = 0;
    Model::CancellationCheck check() {
        return [this] { ++started; };
    }
};

// One sample x = 1 with target 0 through w * x + b, starting at w = 1, b = 0,
// trained by SGD at rate 1/8. The prediction p = w + b has MSE gradient 2p, so
// w and b each lose 2p / 8 and p halves every step: epoch k reports the loss
// (2^-k)^2 = 4^-k (1, 1/4, 1/16, ...) and leaves p = 2^-(k+1).
struct Halving {
    std::shared_ptr<layers::DenseLayer> layer = scalar_dense(1.0f, 0.0f);
    Model model{std::make_shared<layers::Sequential>()};
    BatchCounter counter;

    Halving() {
        model.add(layer);
        model.compile(std::make_shared<SGD>(0.125f), std::make_shared<MSELoss>(), nullptr);
    }
    // Runs fit and returns the number of epochs it trained.
    int fit_epochs(const Matrix& target, float tol, std::int32_t n_iter_no_change) {
        model.fit(Matrix::Ones(1, 1), target, 100, 1, tol, n_iter_no_change, false, counter.check());
        return counter.started;
    }
};

struct Stopping {
    const char* name;
    float tol;
    std::int32_t n_iter_no_change;
    int epochs;  // trained before fit stops
};
void PrintTo(const Stopping& s, std::ostream* os) { *os << s.name; }

class EarlyStopping : public ::testing::TestWithParam<Stopping> {};

// An epoch improves when best_loss - loss > tol, with best_loss the best loss
// so far, not the previous epoch's.
TEST_P(EarlyStopping, AnImprovementEqualToTolIsNone) {
    Halving run;
    const int epochs = run.fit_epochs(Matrix::Zero(1, 1), GetParam().tol, GetParam().n_iter_no_change);
    EXPECT_EQ(epochs, GetParam().epochs);
    EXPECT_EQ(run.model.predict(Matrix::Ones(1, 1))(0, 0), std::ldexp(1.0f, -epochs));
}

INSTANTIATE_TEST_SUITE_P(
    HalvingPrediction, EarlyStopping,
    ::testing::Values(
        // Improvements: 1 - 1/4 = 3/4 in epoch 1, 1/4 - 1/16 = 3/16 in epoch 2, 1/16 - 1/64 = 3/64 in epoch 3.
        Stopping{"equal_in_epoch_2", 3.0f / 16, 1, 3},
        Stopping{"just_below_in_epoch_2", std::nextafter(3.0f / 16, 0.0f), 1, 4},
        Stopping{"equal_in_epoch_1", 3.0f / 4, 1, 2},
        // Epoch 1 falls short (1 stays best); epoch 2 improves on it by 1 - 1/16 = 15/16;
        // epochs 3 and 4 improve on 1/16 by 3/64 and 15/256, short of 3/4.
        Stopping{"best_so_far_not_the_previous_epoch", 3.0f / 4, 2, 5}),
    [](const ::testing::TestParamInfo<Stopping>& info) { return std::string(info.param.name); });

class NanLoss : public ::testing::TestWithParam<Stopping> {};

// A NaN loss is never an improvement, whatever tol is: not even tol = -inf,
// which otherwise turns early stopping off.
TEST_P(NanLoss, StopsAfterThePatienceRunsOut) {
    Halving run;
    const Matrix nan_target = Matrix::Constant(1, 1, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(run.fit_epochs(nan_target, GetParam().tol, GetParam().n_iter_no_change), GetParam().epochs);
}

INSTANTIATE_TEST_SUITE_P(NanTarget, NanLoss,
                         ::testing::Values(Stopping{"patience_1", 0.0f, 1, 1}, Stopping{"patience_3", 0.0f, 3, 3},
                                           Stopping{"no_tolerance", no_tolerance, 3, 3}),
                         [](const ::testing::TestParamInfo<Stopping>& info) { return std::string(info.param.name); });

// A compiled model with Adam, the model it is compared with, and the arguments
// of a fit that would train it; each refusal changes one of them.
struct Scene {
    std::shared_ptr<layers::DenseLayer> layer = scalar_dense(0.5f, 0.25f);
    std::shared_ptr<Adam> adam = std::make_shared<Adam>();
    Model model{std::make_shared<layers::Sequential>()};
    Model uncompiled{std::make_shared<layers::Sequential>()};
    Model other{std::make_shared<layers::Sequential>()};  // may take the optimizer away from `model`
    Matrix X = Matrix::Ones(2, 1);
    Matrix y = Matrix::Zero(2, 1);
    std::int32_t epochs = 3;
    std::int32_t batch_size = 1;

    Scene() {
        model.add(layer);
        model.compile(adam, std::make_shared<MSELoss>(), nullptr);
        uncompiled.add(scalar_dense(0.5f, 0.25f));
    }
};

struct Refusal {
    const char* name;
    std::function<void(Scene&)> change;  // what makes the fit wrong
    bool uncompiled;                     // fit the model that was never compiled
    const char* message;                 // empty: fit returns having done nothing
    bool runtime_error;                  // otherwise std::invalid_argument
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class FitRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(FitRefusals, ComeBeforeAnythingChanges) {
    Scene s;
    GetParam().change(s);
    set_seed(11u);
    const std::mt19937 generator = shared_rng();
    BatchCounter counter;
    CoutCapture output;
    Model& model = GetParam().uncompiled ? s.uncompiled : s.model;
    const auto fit = [&] { model.fit(s.X, s.y, s.epochs, s.batch_size, 0.0f, 10, true, counter.check()); };
    if (*GetParam().message == '\0') {
        fit();
    } else {
        try {
            fit();
            FAIL() << "fit returned";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(GetParam().runtime_error) << e.what();
            EXPECT_STREQ(e.what(), GetParam().message);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(GetParam().runtime_error) << e.what();
            EXPECT_STREQ(e.what(), GetParam().message);
        }
    }
    EXPECT_EQ(counter.started, 0);
    EXPECT_EQ(output.text(), "");
    EXPECT_TRUE(shared_rng() == generator) << "the generator moved";
    EXPECT_EQ(s.layer->get_weights(), Matrix::Constant(1, 1, 0.5f));
    EXPECT_EQ(s.layer->get_bias(), Matrix::Constant(1, 1, 0.25f));
    EXPECT_EQ(s.adam->step_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    OneWrongThing, FitRefusals,
    ::testing::Values(Refusal{"not_compiled", [](Scene&) {}, true, "Model must be compiled before fitting.", true},
                      Refusal{"unequal_rows", [](Scene& s) { s.y = Matrix::Zero(3, 1); }, false,
                              "Number of samples in X and y must match.", false},
                      Refusal{"batch_size_0", [](Scene& s) { s.batch_size = 0; }, false,
                              "batch_size must be at least 1, got 0.", false},
                      Refusal{"batch_size_negative", [](Scene& s) { s.batch_size = -3; }, false,
                              "batch_size must be at least 1, got -3.", false},
                      Refusal{"x_too_wide", [](Scene& s) { s.X = Matrix::Ones(2, 2); }, false,
                              "DenseLayer expects 1 input columns, got 2.", false},
                      Refusal{"y_too_wide", [](Scene& s) { s.y = Matrix::Zero(2, 3); }, false,
                              "Model output has 1 columns for X of shape (2, 1), but y has shape (2, 3).", false},
                      Refusal{"optimizer_taken_by_another_model",
                              [](Scene& s) { s.other.compile(s.adam, std::make_shared<MSELoss>(), nullptr); }, false,
                              "Optimizer is bound to another model; compile this model again.", true},
                      Refusal{"zero_epochs", [](Scene& s) { s.epochs = 0; }, false, "", false},
                      Refusal{"negative_epochs", [](Scene& s) { s.epochs = -1; }, false, "", false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The root stands for the model in every mark, so it must be the model's alone.
TEST(ModelRoot, IsAnEmptyContainerThatNothingElseHolds) {
    EXPECT_THROW(Model(nullptr), std::invalid_argument);
    const auto shared = std::make_shared<layers::Sequential>();
    EXPECT_THROW(Model{shared}, std::invalid_argument);
    auto filled = std::make_shared<layers::Sequential>();
    filled->add(scalar_dense(0.5f, 0.25f));
    EXPECT_THROW(Model(std::move(filled)), std::invalid_argument);
    EXPECT_NO_THROW(Model(std::make_shared<layers::Sequential>()));
}

// predict's check point lies between blocks: a batch of one block never
// reaches it, a longer one does before each block after the first, and an
// exception thrown there ends predict, the model predicting as before.
TEST(ModelPredict, IsCancelledBetweenBlocksOnly) {
    Model model(std::make_shared<layers::Sequential>());
    model.add(scalar_dense(2.0f, 1.0f));
    int checks = 0;
    const Model::CancellationCheck count = [&checks] { ++checks; };
    const Matrix short_batch = sample_indices(16);
    EXPECT_EQ(model.predict(short_batch, count), model.predict(short_batch));
    EXPECT_EQ(checks, 0);
    // Millions of rows one float wide: more than one block of 16 MiB.
    const Matrix long_batch = sample_indices(1 << 22);
    const Matrix whole = model.predict(long_batch);
    EXPECT_EQ(model.predict(long_batch, count), whole);
    EXPECT_GE(checks, 1);
    const int blocks = checks + 1;
    checks = 0;
    const Model::CancellationCheck stop_at_last = [&checks, blocks] {
        if (++checks == blocks - 1) throw std::runtime_error("stopped");
    };
    EXPECT_THROW(model.predict(long_batch, stop_at_last), std::runtime_error);
    EXPECT_EQ(checks, blocks - 1);
    EXPECT_EQ(model.predict(long_batch), whole);
}

// Where each thread runs blocks whole, the check point lies between rounds of
// blocks, on the calling thread: before each round after the first. An
// exception thrown there ends predict with no block in flight, the model
// predicting as before, and rows of every round come out as in a short batch.
TEST(ModelPredict, IsCancelledBetweenRoundsOfThreadBlocksOnly) {
    if (omp_get_max_threads() == 1) GTEST_SKIP() << "thread blocks need more than one thread";
    Model model(std::make_shared<layers::Sequential>());
    model.add(scalar_dense(2.0f, 1.0f));
    // One float wide (two floats of intermediates a row, the input and the
    // product, to which the bias is added in place): three rounds of thread blocks.
    const Eigen::Index block_rows = thread_block_rows(2);
    ASSERT_GT(block_rows, 0);
    const Eigen::Index rows = 2 * thread_round_blocks * block_rows + block_rows / 2 + 1;
    const Matrix long_batch = sample_indices(rows);
    int checks = 0;
    const Matrix whole = model.predict(long_batch, [&checks] { ++checks; });
    EXPECT_EQ(checks, 2);
    for (const Eigen::Index row : {Eigen::Index(0), rows / 2, rows - 1}) {
        EXPECT_EQ(whole(row, 0), model.predict(long_batch.middleRows(row, 1))(0, 0)) << row;
    }
    checks = 0;
    const Model::CancellationCheck stop_at_last = [&checks] {
        if (++checks == 2) throw std::runtime_error("stopped");
    };
    EXPECT_THROW(model.predict(long_batch, stop_at_last), std::runtime_error);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(model.predict(long_batch), whole);
}

}  // namespace
}  // namespace vornix::core
