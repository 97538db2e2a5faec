#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>

#include <climits>
#include <cmath>
#include <functional>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/call_gate.h"
#include "core/layer_tree.h"
#include "core/random.h"
#include "layers/dense_layer.h"
#include "layers/leaky_relu_layer.h"
#include "layers/relu_layer.h"
#include "layers/sequential.h"
#include "bit_equal.h"

namespace vornix::layers {
namespace {

using core::Graph;
using core::Matrix;
using core::Tensor;
using vornix::testing::bit_equal;

// Glorot weights derived from the raw MT19937 stream of `seed`, skipping `skip` outputs.
Matrix expected_weights(std::uint32_t seed, std::size_t skip, int in, int out) {
    std::mt19937 rng(seed);
    // One output is used per weight, so the layer built after a 3 by 2 one starts at skip 6.
    rng.discard(skip);
    const float limit = std::sqrt(6.0f / static_cast<float>(in + out));
    Matrix w(in, out);
    for (int i = 0; i < in; ++i) {
        for (int j = 0; j < out; ++j) {
            // The top 24 bits fit a float's significand, so u is exact and lies in [0, 1). An
            // output of 0x80000000 shifts to 0x800000, which is 2^23, and gives u = 0.5.
            const float u = static_cast<float>(static_cast<std::uint32_t>(rng()) >> 8) * 0x1p-24f;
            const float scaled = u * (limit + limit);
            // Maps [0, 2 * limit) onto a range centred on zero. For a 3 by 2 layer limit is sqrt(6
            // / 5), about 1.095; u = 0.5 gives a weight of 0 and u = 0 gives exactly -limit.
            w(i, j) = scaled - limit;
        }
    }
    return w;
}

class DenseInit : public ::testing::TestWithParam<std::pair<int, int>> {};

// Seeds once and builds two layers, so the second must carry on in the stream where the first
// stopped. A bias that drew numbers, or a weight that drew two, would shift the second layer's
// values.
TEST_P(DenseInit, WeightsAreTheGlorotDrawsInRowMajorOrderAndTheNextLayerContinues) {
    const auto [in, out] = GetParam();
    core::set_seed(77u);
    const DenseLayer first(in, out);
    const DenseLayer second(in, out);
    EXPECT_TRUE(bit_equal(first.get_weights(), expected_weights(77u, 0, in, out)));
    // The cast comes before the product, so the skip count is computed in size_t rather than int.
    EXPECT_TRUE(bit_equal(second.get_weights(), expected_weights(77u, static_cast<std::size_t>(in) * out, in, out)));
    EXPECT_EQ(first.get_bias(), Matrix::Zero(1, out));
    const float limit = std::sqrt(6.0f / static_cast<float>(in + out));
    // The bound is inclusive because a draw of u = 0 lands exactly on -limit.
    EXPECT_LE(first.get_weights().cwiseAbs().maxCoeff(), limit);
}

// Builds names such as 3_by_2, since gtest accepts only letters, digits and underscores in a
// parameter name.
INSTANTIATE_TEST_SUITE_P(Shapes, DenseInit,
                         ::testing::Values(std::pair{3, 2}, std::pair{1, 1}, std::pair{4, 3}, std::pair{17, 5},
                                           std::pair{64, 128}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                             return std::to_string(info.param.first) + "_by_" + std::to_string(info.param.second);
                         });

TEST(DenseLayer, EmptyShapesDrawNothing) {
    core::set_seed(5u);
    const DenseLayer empty_in(0, 4);
    const DenseLayer empty_out(3, 0);
    EXPECT_EQ(empty_in.get_weights().size(), 0);
    EXPECT_EQ(empty_out.get_bias().cols(), 0);
    std::mt19937 reference(5u);
    // Compares the shared generator's next output with the first output of a fresh engine of the
    // same seed; a single draw by either empty layer would make them differ.
    EXPECT_EQ(core::shared_rng()(), reference());
}

TEST(DenseLayer, RefusedSizesDrawNothing) {
    core::set_seed(6u);
    EXPECT_THROW(DenseLayer(-1, 3), std::invalid_argument);
    EXPECT_THROW(DenseLayer(3, -1), std::invalid_argument);
    // Both sides fit an int, but 46341 * 46341 is 2147488281, which is 4634 past INT_MAX. The size
    // must be refused before any weight is drawn, as the generator check below shows.
    EXPECT_THROW(DenseLayer(46341, 46341), std::bad_alloc);
    std::mt19937 reference(6u);
    EXPECT_EQ(core::shared_rng()(), reference());
}

TEST(DenseLayer, ForwardRefusesAnInputOfTheWrongWidth) {
    DenseLayer layer(4, 2);
    Graph g(true);
    Tensor* x = g.new_tensor(5, 3, false);
    // The try block is used in place of EXPECT_THROW so that the text of the message can be
    // compared too.
    try {
        layer.forward(g, x);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "DenseLayer expects 4 input columns, got 3.");
    }
    // The graph is recording, so an empty tape shows that the width is checked before any
    // operation is added.
    EXPECT_TRUE(g.tape().empty());
}

TEST(DenseLayer, ForwardIsInputTimesWeightsPlusBiasAndParametersAreWeightsThenBias) {
    DenseLayer layer(3, 2);
    const std::vector<Tensor*> params = layer.parameters();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0]->value.rows(), 3);
    EXPECT_EQ(params[1]->value.rows(), 1);
    // Written through the parameter pointer, so forward has to see the change. The bias starts at
    // zero, and without these values a forward that left it out would still pass.
    params[1]->value << 0.5f, -1.0f;
    Graph g(true);
    Tensor* x = g.new_tensor(2, 3, false);
    x->value << 1, 2, 3, -1, 0, 4;
    const Tensor* out = layer.forward(g, x);
    const Matrix want = (x->value * layer.get_weights()).rowwise() + layer.get_bias().row(0);
    EXPECT_TRUE(out->value.isApprox(want, 1e-6f));
    // The input was created without gradient tracking, so the flag on the output has to come from
    // the layer's parameters.
    EXPECT_TRUE(out->requires_grad);
    EXPECT_EQ(g.tape().size(), 2u);
}

TEST(DenseLayer, BuiltFromValuesHoldsThemDrawsNothingAndTracksGradients) {
    Matrix w(2, 3);
    w << 1, 2, 3, 4, 5, 6;
    Matrix b(1, 3);
    b << -1, 0, 1;
    core::set_seed(9);
    DenseLayer layer(w, b);
    EXPECT_EQ(layer.get_weights(), w);
    EXPECT_EQ(layer.get_bias(), b);
    // The layer built from values came after the seeding, so this one matches the stream from
    // output 0 only if that construction drew nothing.
    EXPECT_TRUE(bit_equal(DenseLayer(2, 2).get_weights(), expected_weights(9, 0, 2, 2)));
    for (const Tensor* p : layer.parameters()) {
        EXPECT_TRUE(p->requires_grad);
        EXPECT_EQ(p->grad, Matrix::Zero(p->value.rows(), p->value.cols()));
    }
}

TEST(DenseLayer, BuiltFromValuesRefusesABiasThatDoesNotFitTheWeights) {
    const Matrix w = Matrix::Zero(2, 3);
    for (const Matrix& bias : {Matrix(Matrix::Zero(1, 2)), Matrix(Matrix::Zero(2, 3)), Matrix()}) {
        try {
            DenseLayer layer(w, bias);
            FAIL() << "accepted a bias of " << bias.rows() << " x " << bias.cols();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "DenseLayer bias must have shape (1, 3) for weights of shape (2, 3), got (" +
                          std::to_string(bias.rows()) + ", " + std::to_string(bias.cols()) + ").");
        }
    }
}

TEST(DenseLayer, SettersCopyIntoTheStorageTheParameterListPointsAt) {
    DenseLayer layer(2, 3);
    const std::vector<Tensor*> params = layer.parameters();
    // The raw addresses are kept to show that the setters write in place. Code that holds the
    // parameter list keeps reading the same buffers after a set.
    const float* weights_storage = params[0]->value.data();
    const float* bias_storage = params[1]->value.data();
    Matrix w(2, 3);
    w << 1, 2, 3, 4, 5, 6;
    Matrix b(1, 3);
    b << 7, 8, 9;
    layer.set_weights(w);
    layer.set_bias(b);
    EXPECT_EQ(params[0]->value.data(), weights_storage);
    EXPECT_EQ(params[1]->value.data(), bias_storage);
    EXPECT_EQ(params[0]->value, w);
    EXPECT_EQ(params[1]->value, b);
    // A strided view (every other column of a wider matrix) is read as its values.
    Matrix wide(2, 6);
    wide << 10, 0, 20, 0, 30, 0, 40, 0, 50, 0, 60, 0;
    // The outer stride of 6 steps from row to row and the inner stride of 2 skips the zeros: row 0
    // reads offsets 0, 2, 4 as 10, 20, 30 and row 1 reads offsets 6, 8, 10 as 40, 50, 60. A setter
    // that copied the buffer straight through would pick up the zeros.
    const Eigen::Map<const Matrix, 0, Eigen::Stride<6, 2>> strided(wide.data(), 2, 3);
    layer.set_weights(strided);
    EXPECT_EQ(layer.get_weights(), Matrix(w * 10.0f));
}

// One refused call on a 4 by 16 layer: the shape of the matrix handed over and the full message
// expected back.
struct SetterRefusal {
    const char* name;
    bool weights;  // set_weights, or set_bias
    Eigen::Index rows;
    Eigen::Index cols;
    const char* message;
};

class DenseSetterRefusal : public ::testing::TestWithParam<SetterRefusal> {};

TEST_P(DenseSetterRefusal, NamesBothShapesAndChangesNothing) {
    const SetterRefusal& c = GetParam();
    DenseLayer layer(4, 16);
    // Copies taken before the call, so the comparison at the end is with the old values and not
    // with the layer's own storage.
    const Matrix weights = layer.get_weights();
    const Matrix bias = layer.get_bias();
    const Matrix given = Matrix::Constant(c.rows, c.cols, 1.0f);
    try {
        c.weights ? layer.set_weights(given) : layer.set_bias(given);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(bit_equal(layer.get_weights(), weights));
    EXPECT_TRUE(bit_equal(layer.get_bias(), bias));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DenseSetterRefusal,
    ::testing::Values(
        SetterRefusal{"weights_transposed", true, 16, 4, "DenseLayer.set_weights expects shape (4, 16), got (16, 4)."},
        SetterRefusal{"weights_one_row_short", true, 3, 16,
                      "DenseLayer.set_weights expects shape (4, 16), got (3, 16)."},
        SetterRefusal{"weights_empty", true, 0, 0, "DenseLayer.set_weights expects shape (4, 16), got (0, 0)."},
        SetterRefusal{"bias_as_column", false, 16, 1, "DenseLayer.set_bias expects shape (1, 16), got (16, 1)."},
        SetterRefusal{"bias_two_rows", false, 2, 16, "DenseLayer.set_bias expects shape (1, 16), got (2, 16)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LeakyReLULayer, DefaultSlopeIsSinglePrecisionOneHundredth) {
    LeakyReLULayer layer;
    Graph g(false);
    Tensor* x = g.new_tensor(1, 2, false);
    x->value << -100.0f, 3.0f;
    const Tensor* out = layer.forward(g, x);
    // Exact equality is intended: the expected value is the same single-precision product, so a
    // slope kept in another precision could show here.
    EXPECT_EQ(out->value(0, 0), 0.01f * -100.0f);
    EXPECT_EQ(out->value(0, 1), 3.0f);
    EXPECT_TRUE(layer.parameters().empty());
    EXPECT_TRUE(ReLULayer().parameters().empty());
    EXPECT_EQ(layer.alpha(), 0.01f);
    // A negative slope is kept as given, neither refused nor clamped.
    EXPECT_EQ(LeakyReLULayer(-3.5f).alpha(), -3.5f);
}

TEST(Sequential, EmptyContainerReturnsItsInputAndRecordsNothing) {
    Sequential empty;
    Graph g(true);
    Tensor* x = g.new_tensor(2, 2, true);
    // Compares pointers: the very same tensor comes back, not a copy, even with recording on and
    // an input that tracks gradients.
    EXPECT_EQ(empty.forward(g, x), x);
    EXPECT_TRUE(g.tape().empty());
    EXPECT_TRUE(empty.parameters().empty());
}

TEST(Sequential, NestedContainersEqualTheirFlattenedLeaves) {
    auto a = std::make_shared<DenseLayer>(3, 4);
    auto b = std::make_shared<DenseLayer>(4, 2);
    auto relu = std::make_shared<ReLULayer>();
    Sequential flat;
    flat.add(a);
    flat.add(relu);
    flat.add(b);
    auto inner = std::make_shared<Sequential>();
    inner->add(relu);
    inner->add(b);
    auto middle = std::make_shared<Sequential>();
    middle->add(inner);
    Sequential nested;
    nested.add(a);
    nested.add(middle);
    EXPECT_EQ(nested.parameters(), flat.parameters());
    EXPECT_EQ(flat.parameters(),
              (std::vector<Tensor*>{a->parameters()[0], a->parameters()[1], b->parameters()[0], b->parameters()[1]}));
    Graph g(false);
    Tensor* x = g.new_tensor(5, 3, false);
    x->value.setRandom();
    EXPECT_EQ(nested.forward(g, x)->value, flat.forward(g, x)->value);
}

// A prediction's block of rows goes forward where it lies, through trees
// whose first leaf reads it (a dense layer) or takes a copy (an activation,
// an empty container, a single row): the bits of the same rows in a slot of
// the graph, at one thread and several, for rows that start off the cache
// line and lie further apart than their width. The rows are never written.
TEST(Sequential, RowsHeldOutsideTheGraphGoForwardWithTheBitsOfACopy) {
    omp_set_num_threads(5);
    auto first = std::make_shared<DenseLayer>(120, 300);
    auto relu = std::make_shared<ReLULayer>();
    auto last = std::make_shared<DenseLayer>(120, 7);
    const std::pair<const char*, std::vector<std::shared_ptr<core::Layer>>> trees[] = {
        {"dense first", {first, relu, std::make_shared<DenseLayer>(300, 7)}},
        {"relu first", {relu, last}},
        {"empty", {std::make_shared<Sequential>()}},
    };
    Matrix held = Matrix::Random(400, 130);
    held.col(7).setConstant(-0.0f);
    const Matrix before = held;
    for (const auto& [name, leaves] : trees) {
        Sequential root;
        for (const auto& leaf : leaves) root.add(leaf);
        for (Eigen::Index rows : {Eigen::Index(1), Eigen::Index(333)}) {
            for (int threads : {1, 5}) {
                omp_set_num_threads(threads);
                const core::MatrixView block(held.block(50, 5, rows, 120));
                Graph in_place(false), copied(false);
                Tensor* copy = copied.new_tensor(rows, 120, false);
                copy->value = block;
                const Tensor* got = core::forward_through(root, in_place, block);
                const Tensor* want = core::forward_through(root, copied, copy);
                EXPECT_TRUE(bit_equal(got->value, want->value)) << name << ", " << rows << " rows, " << threads;
                EXPECT_TRUE(bit_equal(held, before)) << name;
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

TEST(Sequential, ALayerAddedTwiceIsAppliedTwiceAndListedTwice) {
    auto square = std::make_shared<DenseLayer>(2, 2);
    Sequential twice;
    twice.add(square);
    twice.add(square);
    EXPECT_EQ(twice.parameters().size(), 4u);
    // Entries 0 and 2 are the same weight tensor, so code that steps through this list meets it
    // twice.
    EXPECT_EQ(twice.parameters()[0], twice.parameters()[2]);
    Graph g(false);
    Tensor* x = g.new_tensor(1, 2, false);
    x->value << 1.0f, -2.0f;
    // The bias is left out of the expected value because a freshly drawn layer has a zero bias.
    const Matrix once = x->value * square->get_weights();
    EXPECT_TRUE(twice.forward(g, x)->value.isApprox(once * square->get_weights(), 1e-6f));
}

TEST(Sequential, RefusesNoneAndAnyCycleBackToItself) {
    auto outer = std::make_shared<Sequential>();
    auto inner = std::make_shared<Sequential>();
    auto deepest = std::make_shared<Sequential>();
    outer->add(inner);
    inner->add(deepest);
    EXPECT_THROW(outer->add(nullptr), std::invalid_argument);
    EXPECT_THROW(outer->add(outer), std::invalid_argument);
    // With outer holding inner and inner holding deepest, this add would close a loop two levels
    // up, so a check of direct children is not enough.
    EXPECT_THROW(deepest->add(outer), std::invalid_argument);
    EXPECT_THROW(deepest->add(inner), std::invalid_argument);
    deepest->add(std::make_shared<ReLULayer>());
    outer->add(deepest);  // the same child in two places is no cycle
    EXPECT_TRUE(outer->contains(deepest.get()));
    // The search goes downwards only: a child does not contain its parent.
    EXPECT_FALSE(deepest->contains(outer.get()));
    const std::vector<std::shared_ptr<core::Layer>> children = {inner, deepest};
    EXPECT_EQ(outer->children(), children) << "the children as added, refused adds leaving no trace";
}

struct GlorotCase {
    int in;
    int out;
};

class GlorotLimit : public ::testing::TestWithParam<GlorotCase> {};

// Where input_size + output_size fits an int the bound is the single-precision
// formula on that sum, bit for bit; past INT_MAX it is the same formula on the
// exact sum, finite and positive, where the int sum would wrap.
TEST_P(GlorotLimit, IsSqrtOfSixOverTheExactSumInSinglePrecision) {
    const auto [in, out] = GetParam();
    // Widened before the addition, so INT_MAX + INT_MAX gives 4294967294 and a limit of about
    // 3.74e-5.
    const long long sum = static_cast<long long>(in) + out;
    const float expected = std::sqrt(6.0f / static_cast<float>(sum));
    const float limit = DenseLayer::glorot_limit(in, out);
    EXPECT_EQ(std::memcmp(&limit, &expected, sizeof limit), 0) << limit << " vs " << expected;
    EXPECT_TRUE(std::isfinite(limit) && limit > 0.0f);
    // The int addition is evaluated only where it cannot overflow, since signed overflow is
    // undefined behaviour.
    if (sum <= INT_MAX) {
        EXPECT_EQ(limit, std::sqrt(6.0f / static_cast<float>(in + out)));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GlorotLimit,
                         ::testing::Values(GlorotCase{3, 2}, GlorotCase{64, 128}, GlorotCase{784, 10}, GlorotCase{0, 1},
                                           GlorotCase{INT_MAX - 1, 1}, GlorotCase{1 << 30, (1 << 30) - 1},
                                           GlorotCase{INT_MAX, 1}, GlorotCase{1, INT_MAX},
                                           GlorotCase{INT_MAX, INT_MAX}));

// Holds the marks a model's call takes on a tree it runs through.
void marks_of_a_call_on(core::CallMarks& marks, Sequential& root, core::CallGate::Mode mode) {
    // The root's own gate is taken here, and the next call takes care of the layers below it.
    marks.take(root.gate(), mode, "a", root.kind(), " it uses");
    core::mark_layers_below(marks, root, mode);
}

TEST(CallGates, AddAndGetWeightsAreRefusedWhileAnotherCallUsesTheirLayer) {
    auto container = std::make_shared<Sequential>();
    auto dense = std::make_shared<DenseLayer>(2, 3);
    container->add(dense);
    {
        core::CallMarks predict("predict");
        marks_of_a_call_on(predict, *container, core::CallGate::Mode::shared);
        try {
            container->add(std::make_shared<ReLULayer>());
            FAIL() << "add overlapped a predict";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "Sequential.add refused: this Sequential is in use by another call in another thread.");
        }
        EXPECT_EQ(dense->get_weights().rows(), 2);  // reading overlaps reading
    }
    {
        core::CallMarks fit("fit");
        marks_of_a_call_on(fit, *container, core::CallGate::Mode::exclusive);
        try {
            dense->get_bias();
            FAIL() << "get_bias overlapped a fit";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "get_bias refused: this DenseLayer is in use by another call in another thread.");
        }
    }
    container->add(std::make_shared<ReLULayer>());
    EXPECT_EQ(container->children().size(), 2u);
}

// Runs `scene` on a thread with a 256 KiB stack, far less than the 8 MiB a
// main thread has; a walk that recursed per level would overflow it.
void on_a_small_stack(const std::function<void()>& scene) {
    // Plain pthreads are used because std::thread offers no way to choose the stack size.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // The const_cast only fits the void* parameter; the body casts back to const. Passing the
    // address is sound because the join below keeps this function, and so scene, alive until the
    // thread ends.
    ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&scene)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

// At this depth a 256 KiB stack has about 2.6 bytes per level (262144 / 100000), so no recursion
// with a frame per level can fit.
constexpr int deep = 100000;

TEST(Sequential, AChainOfNestedContainersIsWalkedAndDestroyedOnASmallStack) {
    on_a_small_stack([] {
        auto dense = std::make_shared<DenseLayer>(3, 2);
        auto chain = std::make_shared<Sequential>();
        chain->add(dense);
        // A plain pointer to the innermost container, kept alive by the chain that grows around
        // it; it must not be used once the chain is reset.
        const Sequential* deepest = chain.get();
        // Starts at 1 because the innermost container is already the first level, giving 100000
        // containers in all.
        for (int level = 1; level < deep; ++level) {
            auto outer = std::make_shared<Sequential>();
            outer->add(chain);
            chain = outer;
        }
        EXPECT_TRUE(chain->contains(deepest));
        EXPECT_TRUE(chain->contains(dense.get()));
        EXPECT_EQ(chain->parameters(), dense->parameters());
        Graph g(false);
        Tensor* x = g.new_tensor(4, 3, false);
        x->value.setRandom();
        const Matrix direct = dense->forward(g, x)->value;
        EXPECT_EQ(chain->forward(g, x)->value, direct);
        // Drops the last owner of the outermost container, which sets off the destruction of the
        // whole chain.
        chain.reset();
        // The local pointer is the one owner left, so the innermost container was really destroyed
        // and not leaked.
        EXPECT_EQ(dense.use_count(), 1);
    });
}

TEST(Sequential, ATreeBranchingAtEveryLevelIsDestroyedOnASmallStack) {
    on_a_small_stack([] {
        auto relu = std::make_shared<ReLULayer>();
        auto tree = std::make_shared<Sequential>();
        for (int level = 0; level < deep; ++level) {
            auto side = std::make_shared<Sequential>();
            side->add(relu);
            auto outer = std::make_shared<Sequential>();
            outer->add(side);
            outer->add(tree);
            // The same side container goes before and after the deep child, so a walk must come
            // back to the remaining sibling after going down, and destruction meets a child that
            // is owned twice.
            outer->add(side);
            tree = outer;
        }
        // That makes 2 * 100000 + 1 = 200001 leaves, as a container with no children counts as a
        // leaf.
        EXPECT_EQ(core::leaf_layers(*tree).size(), 2u * deep + 1);  // two relus a level, the empty bottom
        tree.reset();
        EXPECT_EQ(relu.use_count(), 1);
    });
}

}  // namespace
}  // namespace vornix::layers
