#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "bit_equal.h"
#include "core/graph.h"

namespace vornix::core {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

Matrix row(std::initializer_list<float> values) {
    Matrix m(1, static_cast<Eigen::Index>(values.size()));
    Eigen::Index j = 0;
    for (float v : values) m(0, j++) = v;
    return m;
}

// The value has to be written right after new_tensor, which may hand back a reused slot with its
// old contents.
Tensor* filled(Graph& g, const Matrix& value, bool requires_grad) {
    Tensor* t = g.new_tensor(value.rows(), value.cols(), requires_grad);
    t->value = value;
    return t;
}

// Elementwise equality that treats NaN as equal to NaN.
void expect_same(const Matrix& got, const Matrix& want) {
    // A failed ASSERT leaves only this helper, which is enough to keep the loop from reading past
    // the end of a smaller matrix.
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    for (Eigen::Index k = 0; k < got.size(); ++k) {
        if (std::isnan(want.data()[k])) {
            EXPECT_TRUE(std::isnan(got.data()[k])) << "element " << k;
        } else {
            // This allows a few units in the last place, as a product such as -3 * 0.01 need not
            // round to the float nearest -0.03.
            EXPECT_FLOAT_EQ(got.data()[k], want.data()[k]) << "element " << k;
        }
    }
}

TEST(GraphArena, SlotsAreReusedByPositionAfterReset) {
    Graph g(true);
    Tensor* first[] = {g.new_tensor(2, 3, false), g.new_tensor(4, 1, true), g.new_tensor(0, 5, true)};
    g.reset();
    EXPECT_EQ(g.used(), 0u);
    // The new shape and tracking differ from those of the first pass, yet the same addresses come
    // back in the same order: a slot is chosen by position alone.
    for (Tensor* expected : first) EXPECT_EQ(g.new_tensor(2, 2, true), expected);
    EXPECT_EQ(g.arena_size(), 3u);
    g.new_tensor(1, 1, false);
    EXPECT_EQ(g.arena_size(), 4u) << "a pass needing more tensors appends after the reused ones";
}

TEST(GraphArena, StorageIsKeptForAnEqualElementCountAndReplacedOtherwise) {
    Graph g(true);
    Tensor* t = g.new_tensor(3, 4, true);
    t->value.setConstant(5.0f);
    const float* value_storage = t->value.data();
    const float* grad_storage = t->grad.data();
    g.reset();
    // 3 x 4 and 2 x 6 both hold 12 elements, so the storage stays; 5 x 5 further down needs 25 and
    // gets its own.
    ASSERT_EQ(g.new_tensor(2, 6, true), t);
    EXPECT_EQ(t->value.data(), value_storage);
    EXPECT_EQ(t->grad.data(), grad_storage);
    EXPECT_EQ(t->value(1, 5), 5.0f) << "contents survive a same-count resize_uninitialised";
    EXPECT_EQ(t->value.rows(), 2);
    g.reset();
    ASSERT_EQ(g.new_tensor(5, 5, true), t);
    EXPECT_EQ(t->value.size(), 25);
    EXPECT_EQ(t->grad.size(), 25);
}

TEST(GraphArena, GradIsZeroedWhenTrackedAndUntouchedOtherwise) {
    Graph g(true);
    Tensor* t = g.new_tensor(2, 2, true);
    t->grad.setConstant(3.0f);
    g.reset();
    ASSERT_EQ(g.new_tensor(1, 3, true), t);
    EXPECT_TRUE(t->requires_grad);
    EXPECT_EQ(t->grad, Matrix::Zero(1, 3));

    t->grad.setConstant(3.0f);
    g.reset();
    // An untracked request leaves the old grad alone, shape included: the value is 4 x 4 while
    // grad is still 1 x 3. A grad therefore says nothing about the current pass unless
    // requires_grad is set.
    ASSERT_EQ(g.new_tensor(4, 4, false), t);
    EXPECT_FALSE(t->requires_grad);
    EXPECT_EQ(t->grad, Matrix::Constant(1, 3, 3.0f));
}

TEST(GraphArena, RecordingOffNeverHandsOutTrackedTensors) {
    Graph g(false);
    Tensor* t = g.new_tensor(3, 2, true);
    // A graph that does not record overrides the request for tracking, and no memory goes to a
    // grad.
    EXPECT_FALSE(t->requires_grad);
    EXPECT_EQ(t->grad.size(), 0);
}

TEST(GraphArena, ZeroRowsHaveNoStorage) {
    Graph g(true);
    Tensor* t = g.new_tensor(0, 7, true);
    EXPECT_EQ(t->value.rows(), 0);
    EXPECT_EQ(t->value.cols(), 7);
    // Code that takes data() of an empty tensor must be ready for a null pointer.
    EXPECT_EQ(t->value.data(), nullptr);
}

TEST(GraphArena, OversizedShapesThrowBadAllocAndLeaveTheGraphUsable) {
    Graph g(true);
    Tensor* t = g.new_tensor(2, 2, true);
    g.reset();
    // 46341^2 and 2^16 x 2^15 exceed 2^31 - 1 elements; both must be refused before allocating.
    EXPECT_THROW(g.new_tensor(46341, 46341, true), std::bad_alloc);
    // This product is 2147483648, a single element more than the limit.
    EXPECT_THROW(g.new_tensor(65536, 32768, false), std::bad_alloc);
    // A refused request must not use up a position, so the next one still gets the first slot.
    EXPECT_EQ(g.used(), 0u);
    EXPECT_EQ(g.new_tensor(3, 3, true), t);
    EXPECT_EQ(t->grad, Matrix::Zero(3, 3));
    EXPECT_THROW(g.new_tensor(46341, 46341, true), std::bad_alloc) << "appending a new slot is checked too";
    EXPECT_EQ(g.arena_size(), 1u);
}

TEST(GraphOps, ValuesOnSmallCases) {
    Graph g(false);
    // NaN has to stay NaN in the output, where an activation written as a plain choice between x
    // and 0 could turn it into 0.
    expect_same(g.relu(filled(g, row({-3.0f, -0.5f, 0.0f, 2.0f, nan}), false))->value, row({0, 0, 0, 2, nan}));
    expect_same(g.leaky_relu(filled(g, row({-3.0f, 0.0f, 2.0f, nan}), false), 0.01f)->value,
                row({-0.03f, 0.0f, 2.0f, nan}));
    Matrix x(3, 2);
    x << 1, 2, 3, 4, 5, 6;
    Matrix biased(3, 2);
    biased << 11, 22, 13, 24, 15, 26;
    expect_same(g.add_bias(filled(g, x, false), filled(g, row({10, 20}), false))->value, biased);
    Matrix a(2, 2), b(2, 1), ab(2, 1);
    a << 1, 2, 3, 4;
    b << 5, 6;
    ab << 17, 39;  // 1*5 + 2*6, 3*5 + 4*6
    expect_same(g.matmul(filled(g, a, false), filled(g, b, false))->value, ab);
}

TEST(GraphOps, EmptyInnerDimensionGivesZerosInADirtySlot) {
    Graph g(false);
    g.new_tensor(3, 0, false);
    g.new_tensor(0, 2, false);
    // This is the slot that matmul's output takes after the reset, with the same element count, so
    // the nines are still in it. A product over an inner dimension of 0 has no terms, and an
    // implementation that returned early would leave them there.
    g.new_tensor(3, 2, false)->value.setConstant(9.0f);
    g.reset();
    Tensor* a = g.new_tensor(3, 0, false);
    Tensor* b = g.new_tensor(0, 2, false);
    Tensor* out = g.matmul(a, b);
    EXPECT_EQ(out->value, Matrix::Zero(3, 2));
}

TEST(GraphTape, RecordsOnlyOutputsThatRequireGradients) {
    Graph g(true);
    Tensor* input = g.new_tensor(2, 3, false);
    input->value.setOnes();
    Tensor weights(Matrix::Ones(3, 2), true);
    Tensor bias(Matrix::Zero(1, 2), true);
    EXPECT_FALSE(g.relu(input)->requires_grad);
    EXPECT_TRUE(g.tape().empty()) << "an untracked input records nothing";
    Tensor* h = g.matmul(input, &weights);
    Tensor* out = g.leaky_relu(g.relu(g.add_bias(h, &bias)), 0.5f);
    // The relu of the untracked input is not among the four. Tracking starts with the weights and
    // passes from each output to the next operation.
    ASSERT_EQ(g.tape().size(), 4u);
    const OpKind kinds[] = {OpKind::MatMul, OpKind::AddBias, OpKind::Relu, OpKind::LeakyRelu};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(g.tape()[i].kind, kinds[i]);
    EXPECT_EQ(g.tape()[0].a, input);
    EXPECT_EQ(g.tape()[0].b, &weights);
    EXPECT_EQ(g.tape()[1].b, &bias);
    EXPECT_EQ(g.tape()[2].b, nullptr);
    EXPECT_EQ(g.tape()[3].out, out);
    EXPECT_EQ(g.tape()[3].alpha, 0.5f);
    EXPECT_EQ(g.tape()[0].alpha, 0.0f);
    // The capacity must survive reset so that a following pass of the same length records without
    // allocating.
    const auto capacity = g.tape().capacity();
    g.reset();
    EXPECT_TRUE(g.tape().empty());
    EXPECT_EQ(g.tape().capacity(), capacity);

    Graph off(false);
    Tensor* x = off.new_tensor(2, 3, false);
    x->value.setOnes();
    EXPECT_FALSE(off.add_bias(off.matmul(x, &weights), &bias)->requires_grad);
    EXPECT_TRUE(off.tape().empty()) << "recording off records nothing even for parameters";
}

TEST(GraphTape, AcceptsMoreEntriesThanReserved) {
    Graph g(true);
    Tensor* x = g.new_tensor(1, 1, true);
    // Each output is the next input, which carries the tape five entries past its reserve; going
    // beyond it must only cost an allocation.
    for (std::size_t i = 0; i < Graph::reserved_tape_entries + 5; ++i) x = g.relu(x);
    EXPECT_EQ(g.tape().size(), Graph::reserved_tape_entries + 5);
}

TEST(GraphBackward, ActivationsPassGradientsOnlyWhereTheInputIsPositive) {
    Graph g(true);
    Tensor* x = filled(g, row({-1.0f, 0.0f, -0.0f, 2.0f, nan}), true);
    x->grad.setConstant(1.0f);  // contributions are added, never assigned
    Tensor* relu = g.relu(x);
    Tensor* leaky = g.leaky_relu(x, 0.1f);
    // Both outputs are end points, so each needs a gradient of its own before backward. The first
    // element then collects 1 + 0 + 0.1 * 5 = 1.5 and the fourth 1 + 5 + 5 = 11; zero, negative
    // zero and NaN all count as not positive.
    relu->grad.setConstant(5.0f);
    leaky->grad.setConstant(5.0f);
    g.backward();
    // relu adds (0, 0, 0, 5, 0); leaky adds (0.5, 0.5, 0.5, 5, 0.5).
    expect_same(x->grad, row({1.5f, 1.5f, 1.5f, 11.0f, 1.5f}));
}

TEST(GraphBackward, DenseStepGivesTransposedProductsAndColumnSums) {
    Graph g(true);
    Matrix xv(2, 3), wv(3, 2), gv(2, 2);
    xv << 1, 2, 3, 4, 5, 6;
    wv << 1, 0, 0, 1, 1, 1;
    gv << 1, 2, 3, 4;
    Tensor* x = filled(g, xv, false);
    Tensor w(Matrix(wv), true);
    Tensor b(Matrix::Zero(1, 2), true);
    // backward first takes the bias step, which sums the columns of G to (1 + 3, 2 + 4) and passes
    // G on to the product. The weights then get X^T G, whose last row is (3*1 + 6*3, 3*2 + 6*4) =
    // (21, 30).
    Tensor* out = g.add_bias(g.matmul(x, &w), &b);
    out->grad = gv;
    g.backward();
    Matrix dw(3, 2);
    dw << 13, 18, 17, 24, 21, 30;  // X^T G: (1*1 + 4*3, 1*2 + 4*4), ...
    EXPECT_EQ(w.grad, dw);
    EXPECT_EQ(b.grad, row({4, 6}));
    EXPECT_EQ(x->grad.size(), 0) << "the batch input's grad is never touched";
}

// A gradient large enough to be summed by several threads gives the bias the
// bits of one column sum over all of it, at every thread count, with columns
// left over past the last whole block.
TEST(GraphBackward, BiasOfALargeBatchCollectsOneColumnSumAtEveryThreadCount) {
    for (const auto& [rows, cols] : {std::pair<Eigen::Index, Eigen::Index>{256, 1024}, {300, 1001}, {3, 5}}) {
        const Matrix gv = Matrix::Random(rows, cols) * 100.0f;
        Matrix want = Matrix::Zero(1, cols);
        // The sum is added to zeros because backward adds to a zeroed grad as well. Float addition
        // depends on its order, so equal bits show that the threads keep the order of one sum.
        want.row(0) += gv.colwise().sum();
        for (int threads : {1, 2, 5, 8}) {
            // This setting outlasts the test, so it is put back after the loops.
            omp_set_num_threads(threads);
            Graph g(true);
            Tensor* x = filled(g, Matrix::Random(rows, cols), true);
            Tensor b(Matrix::Zero(1, cols), true);
            g.add_bias(x, &b)->grad = gv;
            g.backward();
            EXPECT_TRUE(testing::bit_equal(b.grad, want)) << rows << "x" << cols << ", " << threads << " threads";
            EXPECT_TRUE(testing::bit_equal(x->grad, gv)) << rows << "x" << cols << ", " << threads << " threads";
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

// The elementwise operations, each given x and a bias row.
using ElementwiseOp = Tensor* (*)(Graph&, Tensor*, Tensor*);
const std::pair<const char*, ElementwiseOp> elementwise_ops[] = {
    {"add_bias", [](Graph& g, Tensor* x, Tensor* b) { return g.add_bias(x, b); }},
    {"relu", [](Graph& g, Tensor* x, Tensor*) { return g.relu(x); }},
    {"leaky_relu", [](Graph& g, Tensor* x, Tensor*) { return g.leaky_relu(x, 0.1f); }},
};

// The elementwise operations clear their output's grad in the pass that
// writes its value: a reused slot whose grad was written in the pass before
// starts at zero again, on one thread and on several, for outputs large
// enough to be shared.
TEST(GraphArena, ElementwiseOutputsStartWithZeroGradsInReusedSlots) {
    const Matrix xv = Matrix::Random(300, 1001);
    Tensor bias(Matrix::Random(1, 1001), true);
    for (const auto& [name, op] : elementwise_ops) {
        for (int threads : {1, 2, 5}) {
            omp_set_num_threads(threads);
            Graph g(true);
            Tensor* out = op(g, filled(g, xv, true), &bias);
            out->grad.setConstant(nan);
            g.reset();
            ASSERT_EQ(op(g, filled(g, xv, true), &bias), out) << name;
            EXPECT_EQ(out->grad, Matrix::Zero(300, 1001)) << name << ", " << threads << " threads";
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

// Each elementwise operation with its in-place form, given x and a bias row.
struct ElementwisePair {
    const char* name;
    ElementwiseOp fresh, in_place;
};
const ElementwisePair elementwise_pairs[] = {
    {"add_bias", elementwise_ops[0].second, [](Graph& g, Tensor* x, Tensor* b) { return g.add_bias_in_place(x, b); }},
    {"relu", elementwise_ops[1].second, [](Graph& g, Tensor* x, Tensor*) { return g.relu_in_place(x); }},
    {"leaky_relu", elementwise_ops[2].second,
     [](Graph& g, Tensor* x, Tensor*) { return g.leaky_relu_in_place(x, 0.1f); }},
};

// The operations leave x as it was and write a fresh slot, recording or not;
// their in-place forms write the same bits over x and take no slot.
TEST(GraphOps, InPlaceFormsWriteTheSameBitsOverTheInput) {
    Matrix xv = Matrix::Random(300, 1001);
    xv.row(0).head(4) << 0.0f, -0.0f, nan, -nan;
    Tensor bias(Matrix::Random(1, 1001), false);
    for (const auto& [name, fresh_op, in_place_op] : elementwise_pairs) {
        for (bool recording : {true, false}) {
            for (int threads : {1, 5}) {
                omp_set_num_threads(threads);
                Graph g(recording);
                Tensor* x = filled(g, xv, recording);
                const Tensor* fresh = fresh_op(g, x, &bias);
                ASSERT_NE(fresh, x) << name;
                EXPECT_TRUE(testing::bit_equal(x->value, xv)) << name;
                EXPECT_EQ(in_place_op(g, x, &bias), x) << name;
                EXPECT_EQ(g.used(), 2u) << name;
                EXPECT_TRUE(testing::bit_equal(x->value, fresh->value)) << name << ", " << threads << " threads";
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

// An activation, applied by its operation or by the in-place form.
Tensor* no_activation(Graph&, Tensor* x, float, bool) { return x; }
Tensor* relu_of(Graph& g, Tensor* x, float, bool in_place) { return in_place ? g.relu_in_place(x) : g.relu(x); }
Tensor* leaky_relu_of(Graph& g, Tensor* x, float alpha, bool in_place) {
    return in_place ? g.leaky_relu_in_place(x, alpha) : g.leaky_relu(x, alpha);
}

// What a dense layer and an activation record after the product, once with
// the operations above and once with their in-place forms: every value and
// every gradient has the same bits, with pre-activations of +0, -0 and NaN and
// an output gradient holding -0 and NaN. With a negative slope leaky_relu keeps
// a slot of its own, whose input's sign its output no longer tells, and so does
// add_bias for an x without a grad, which cannot hold the bias's.
TEST(GraphBackward, InPlaceFormsGiveTheGradientsOfTheOperations) {
    using Activation = Tensor* (*)(Graph&, Tensor*, float, bool in_place);
    const std::pair<const char*, Activation> activations[] = {
        {"none", no_activation}, {"relu", relu_of}, {"leaky_relu", leaky_relu_of}};
    const Eigen::Index rows = 300, cols = 1001;
    Matrix xv = Matrix::Random(rows, cols);
    xv.col(0).setConstant(0.0f);
    xv.col(1).setConstant(-0.0f);
    xv.col(2).setConstant(nan);
    xv.col(3).setConstant(-0.0f);
    Matrix bv = Matrix::Random(1, cols);
    bv.row(0).head(4) << 0.0f, -0.0f, 1.0f, 0.0f;  // x + b: +0, -0, NaN, -0 + +0 = +0
    Matrix gv = Matrix::Random(rows, cols);
    gv.col(1).setConstant(-0.0f);
    gv.col(5).setConstant(-0.0f);
    gv.col(6).setConstant(nan);
    gv.col(7).setZero();
    for (const auto& [name, activation] : activations) {
        for (float alpha : {0.1f, 0.0f, -0.5f}) {
            for (bool tracked_input : {true, false}) {
                for (int threads : {1, 5}) {
                    omp_set_num_threads(threads);
                    Graph fresh(true), in_place(true);
                    Tensor b(Matrix(bv), true), b2(Matrix(bv), true);
                    Tensor* x = filled(fresh, xv, tracked_input);
                    Tensor* x2 = filled(in_place, xv, tracked_input);
                    Tensor* out = activation(fresh, fresh.add_bias(x, &b), alpha, false);
                    Tensor* biased2 = in_place.add_bias_in_place(x2, &b2);
                    EXPECT_EQ(biased2 == x2, tracked_input);
                    Tensor* out2 = activation(in_place, biased2, alpha, true);
                    EXPECT_EQ(out2 == biased2, name != std::string("leaky_relu") || alpha >= 0.0f);
                    out->grad = gv;
                    out2->grad = gv;
                    fresh.backward();
                    in_place.backward();
                    const std::string where = std::string(name) + ", alpha " + std::to_string(alpha) +
                                              (tracked_input ? ", tracked, " : ", untracked, ") +
                                              std::to_string(threads) + " threads";
                    EXPECT_TRUE(testing::bit_equal(out2->value, out->value)) << where;
                    EXPECT_TRUE(testing::bit_equal(b2.grad, b.grad)) << where;
                    if (!tracked_input) continue;
                    // With no activation, x's grad is g itself, where add_bias added g
                    // into a cleared grad: a -0 of g is then -0 rather than +0, which
                    // nothing downstream tells apart, since every grad a product or a
                    // column sum adds it into starts at +0.
                    const Matrix added = (x2->grad.array() + 0.0f).matrix();
                    EXPECT_TRUE(testing::bit_equal(name == std::string("none") ? added : x2->grad, x->grad)) << where;
                }
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

// No tape entry can point at rows the graph does not hold.
TEST(GraphOps, MatmulOfRowsHeldOutsideIsRefusedWhileRecording) {
    const Matrix rows = Matrix::Random(4, 3);
    Tensor w(Matrix::Random(3, 2), true);
    Graph recording(true), not_recording(false);
    EXPECT_THROW(recording.matmul_rows(rows, &w), std::logic_error);
    EXPECT_EQ(recording.used(), 0u);
    EXPECT_EQ(not_recording.matmul_rows(rows, &w)->value, rows * w.value);
}

// Without a grad of its own, x cannot hold the bias's: add_bias_in_place then
// writes a fresh slot, which the bias's gradient flows from.
TEST(GraphBackward, AddBiasInPlaceOfAnUntrackedInputKeepsASlot) {
    Graph g(true);
    Tensor* x = filled(g, Matrix::Ones(2, 3), false);
    Tensor b(Matrix::Zero(1, 3), true);
    Tensor* out = g.add_bias_in_place(x, &b);
    ASSERT_NE(out, x);
    EXPECT_TRUE(out->requires_grad);
    out->grad.setOnes();
    g.backward();
    EXPECT_EQ(b.grad, row({2, 2, 2}));
    EXPECT_EQ(x->value, Matrix::Ones(2, 3));
}

// x's grad takes g as a contribution added to what it holds, in the same pass
// that sums the bias's columns, bit for bit at every thread count.
TEST(GraphBackward, BiasPassAddsIntoWhatXsGradHolds) {
    const Eigen::Index rows = 256, cols = 1001;
    const Matrix gv = Matrix::Random(rows, cols) * 100.0f;
    const Matrix held = Matrix::Random(rows, cols);
    const Matrix want = held + gv;
    for (int threads : {1, 2, 5, 8}) {
        omp_set_num_threads(threads);
        Graph g(true);
        Tensor* x = filled(g, Matrix::Random(rows, cols), true);
        Tensor b(Matrix::Zero(1, cols), true);
        Tensor* out = g.add_bias(x, &b);
        x->grad = held;
        out->grad = gv;
        g.backward();
        EXPECT_TRUE(testing::bit_equal(x->grad, want)) << threads << " threads";
    }
    omp_set_num_threads(omp_get_num_procs());
}

TEST(GraphBackward, SharedParameterReceivesTheSumOfBothUses) {
    Graph g(true);
    Tensor* x = filled(g, row({1.0f, 2.0f}), false);
    Tensor w(Matrix::Identity(2, 2), true);
    // With the identity as weights, both products equal x, and each use contributes the same
    // amount to w.grad.
    Tensor* out = g.matmul(g.matmul(x, &w), &w);
    out->grad = row({1.0f, 1.0f});
    g.backward();
    // First use: x^T (G W^T) = [[1, 1], [2, 2]]; second: (x W)^T G = [[1, 1], [2, 2]].
    Matrix want(2, 2);
    want << 2, 2, 4, 4;
    EXPECT_EQ(w.grad, want);
}

TEST(GraphBackward, ZeroRowsFlowThroughEveryOpAndAddNothing) {
    Graph g(true);
    Tensor* x = g.new_tensor(0, 3, true);
    Tensor w(Matrix::Ones(3, 2), true);
    Tensor b(Matrix::Ones(1, 2), true);
    Tensor* out = g.leaky_relu(g.relu(g.add_bias(g.matmul(x, &w), &b)), 0.1f);
    EXPECT_EQ(out->value.rows(), 0);
    EXPECT_EQ(out->value.cols(), 2);
    // Operations on empty batches are still recorded, so backward visits all four. Its sums run
    // over no rows and must leave the parameters' grads at zero.
    EXPECT_EQ(g.tape().size(), 4u);
    g.backward();
    EXPECT_EQ(w.grad, Matrix::Zero(3, 2));
    EXPECT_EQ(b.grad, Matrix::Zero(1, 2));
}

TEST(GraphBackward, EmptyTapeChangesNothing) {
    Graph g(false);
    Tensor w(Matrix::Ones(2, 2), true);
    w.grad.setConstant(4.0f);
    Tensor* x = filled(g, Matrix::Ones(1, 2), false);
    g.matmul(x, &w);
    // With recording off the product left nothing on the tape, so the fours in w.grad must be
    // neither added to nor cleared.
    g.backward();
    EXPECT_EQ(w.grad, Matrix::Constant(2, 2, 4.0f));
}

}  // namespace
}  // namespace vornix::core
