#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/l2_regularizer.h"
#include "core/mse_loss.h"
#include "core/softmax_cross_entropy_loss.h"

namespace vornix::core {
namespace {

// Values are written in storage order, row by row. Nothing checks their number: more than rows *
// cols would write past the end, and fewer would leave elements uninitialised.
Matrix matrix(int rows, int cols, std::initializer_list<float> values) {
    Matrix m(rows, cols);
    Eigen::Index k = 0;
    for (float v : values) m.data()[k++] = v;
    return m;
}

// The squared errors sum to 30 and are divided by the 2 rows, giving 15; dividing by the 4
// elements would give 7.5.
TEST(MSELoss, AveragesOverRowsNotElements) {
    Tensor p(matrix(2, 2, {1, 2, 3, 4}), true);
    Tensor t(Matrix::Zero(2, 2), false);
    EXPECT_EQ(MSELoss().compute(&p, &t), 15.0f);  // (1 + 4 + 9 + 16) / 2
    EXPECT_EQ(p.grad, matrix(2, 2, {1, 2, 3, 4}));  // 2 P / 2
}

TEST(MSELoss, SingleRowIsThePlainSumAndEqualInputsGiveZero) {
    Tensor p(matrix(1, 3, {1, -2, 0.5f}), true);
    Tensor t(matrix(1, 3, {0, 0, 0}), false);
    EXPECT_EQ(MSELoss().compute(&p, &t), 5.25f);  // 1 + 4 + 0.25
    Tensor same(matrix(1, 3, {1, -2, 0.5f}), false);
    // The gradient still holds the values of the first call, so zeros afterwards prove that
    // compute overwrites and does not accumulate.
    EXPECT_EQ(MSELoss().compute(&p, &same), 0.0f);
    EXPECT_EQ(p.grad, Matrix::Zero(1, 3));
}

TEST(MSELoss, UntrackedPredictionKeepsItsGradient) {
    Tensor p(matrix(2, 1, {3, 4}), false);
    // A 1 by 1 gradient does not fit the 2 by 1 value, so a write or a resize by compute would be
    // noticed.
    p.grad = matrix(1, 1, {7});
    Tensor t(Matrix::Zero(2, 1), false);
    EXPECT_EQ(MSELoss().compute(&p, &t), 12.5f);  // (9 + 16) / 2
    EXPECT_EQ(p.grad, matrix(1, 1, {7}));
}

// Equal logits give the softmax (0.5, 0.5), so the loss is -ln 0.5 and the gradient, softmax minus
// target, is (-0.5, 0.5).
TEST(SoftmaxCrossEntropyLoss, EvenLogitsGiveLnTwo) {
    Tensor p(matrix(1, 2, {0, 0}), true);
    Tensor t(matrix(1, 2, {1, 0}), false);
    EXPECT_FLOAT_EQ(SoftmaxCrossEntropyLoss().compute(&p, &t), 0.6931472f);
    EXPECT_EQ(p.grad, matrix(1, 2, {-0.5f, 0.5f}));
}

// exp(1000) is infinite in float, so a plain softmax would yield NaN. Taking the largest logit out
// first leaves 1000 + ln(1 + exp(-1000)) - 0 = 1000.
TEST(SoftmaxCrossEntropyLoss, LargeLogitsDoNotOverflow) {
    Tensor p(matrix(1, 2, {1000, 0}), true);
    Tensor t(matrix(1, 2, {0, 1}), false);
    EXPECT_EQ(SoftmaxCrossEntropyLoss().compute(&p, &t), 1000.0f);
    EXPECT_EQ(p.grad, matrix(1, 2, {1, -1}));
}

TEST(SoftmaxCrossEntropyLoss, BatchMeanShiftInvarianceAndZeroTargetRows) {
    const Matrix logits = matrix(3, 3, {0.5f, -1, 2, 1, 1, 1, -3, 0, 3});
    const Matrix targets = matrix(3, 3, {0, 0, 1, 0.25f, 0.5f, 0.25f, 0, 0, 0});
    Tensor p(Matrix(logits), true);
    Tensor t(Matrix(targets), false);
    const float loss = SoftmaxCrossEntropyLoss().compute(&p, &t);

    // The reference applies the textbook formula without a shift, which works because no logit
    // here exceeds 3. The third row has zero targets and adds nothing to the sum, yet still counts
    // in the division by 3.
    float per_row_sum = 0.0f;
    Matrix softmax(3, 3);
    for (int i = 0; i < 3; ++i) {
        const Eigen::RowVectorXf e = logits.row(i).array().exp();
        softmax.row(i) = e / e.sum();
        per_row_sum += -(targets.row(i).array() * softmax.row(i).array().log()).sum();
    }
    EXPECT_NEAR(loss, per_row_sum / 3.0f, 1e-6f);
    EXPECT_TRUE(p.grad.isApprox((softmax - targets) / 3.0f, 1e-6f));
    EXPECT_TRUE(p.grad.row(2).isApprox(softmax.row(2) / 3.0f, 1e-6f)) << "a zero target row still gets its softmax";

    // Adding a constant to each logit leaves the softmax as it was. Floats near 50 lie about 4e-6
    // apart, which the wider tolerance allows for.
    Tensor shifted(Matrix(logits.array() + 50.0f), true);
    EXPECT_NEAR(SoftmaxCrossEntropyLoss().compute(&shifted, &t), loss, 1e-5f);
    EXPECT_TRUE(shifted.grad.isApprox(p.grad, 1e-5f));

    Tensor untracked(Matrix(logits), false);
    EXPECT_EQ(SoftmaxCrossEntropyLoss().compute(&untracked, &t), loss);
}

struct ShapeRefusal {
    const char* name;
    std::shared_ptr<Loss> loss;
    // The shapes usually differ in one dimension; the case without columns has equal shapes and is
    // refused all the same.
    Eigen::Index pred_rows, pred_cols, target_rows, target_cols;
};

class LossRefusals : public ::testing::TestWithParam<ShapeRefusal> {};

TEST_P(LossRefusals, RefuseBeforeWritingAnything) {
    const ShapeRefusal& c = GetParam();
    Tensor p(Matrix::Ones(c.pred_rows, c.pred_cols), true);
    // A recognisable value, so that even zeroing the gradient before the shape check would fail
    // the comparison.
    p.grad.setConstant(3.0f);
    Tensor t(Matrix::Ones(c.target_rows, c.target_cols), false);
    const Matrix grad_before = p.grad;
    EXPECT_THROW(c.loss->compute(&p, &t), std::invalid_argument);
    EXPECT_EQ(p.grad, grad_before);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LossRefusals,
    ::testing::Values(ShapeRefusal{"mse_columns", std::make_shared<MSELoss>(), 2, 3, 2, 2},
                      ShapeRefusal{"mse_rows", std::make_shared<MSELoss>(), 2, 3, 4, 3},
                      ShapeRefusal{"softmax_columns", std::make_shared<SoftmaxCrossEntropyLoss>(), 2, 3, 2, 4},
                      ShapeRefusal{"softmax_no_columns", std::make_shared<SoftmaxCrossEntropyLoss>(), 3, 0, 3, 0}),
    [](const ::testing::TestParamInfo<ShapeRefusal>& info) { return info.param.name; });

TEST(SoftmaxCrossEntropyLoss, ShapeMessageNamesBothShapes) {
    Tensor p(Matrix::Ones(2, 3), true);
    Tensor t(Matrix::Ones(2, 2), false);
    try {
        SoftmaxCrossEntropyLoss().compute(&p, &t);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "SoftmaxCrossEntropyLoss expects prediction and target of the same shape, got (2, 3) and (2, 2).");
    }
}

// The penalty is half the coefficient times the sum of squares, and its gradient is the
// coefficient times the value: 0.5 * 3 = 1.5 for the bias.
TEST(L2Regularizer, PenalisesWeightsAndBiasesAlike) {
    Tensor w(matrix(1, 2, {1, 2}), true);
    Tensor b(matrix(1, 1, {3}), true);
    std::vector<Tensor*> params{&w, &b};
    EXPECT_EQ(L2Regularizer(0.5f).apply(params), 3.5f);  // 0.25 * 5 + 0.25 * 9
    EXPECT_EQ(w.grad, matrix(1, 2, {0.5f, 1}));
    EXPECT_EQ(b.grad, matrix(1, 1, {1.5f}));
}

TEST(L2Regularizer, ZeroCoefficientEmptyListDuplicatesAndUntrackedTensors) {
    Tensor w(matrix(1, 2, {1, 2}), true);
    // Starting from ones separates adding to a gradient from overwriting it: the doubled entry
    // later gives 1 + 2 * 0.5 * 1 = 2 for the first weight.
    w.grad.setConstant(1.0f);
    std::vector<Tensor*> params{&w};
    EXPECT_EQ(L2Regularizer(0.0f).apply(params), 0.0f);
    EXPECT_EQ(w.grad, Matrix::Ones(1, 2));
    EXPECT_EQ(L2Regularizer(0.5f).apply({}), 0.0f);

    std::vector<Tensor*> twice{&w, &w};
    EXPECT_EQ(L2Regularizer(0.5f).apply(twice), 2.5f);  // 2 * 0.25 * 5
    EXPECT_EQ(w.grad, matrix(1, 2, {2, 3}));             // 1 + 2 * 0.5 * w

    Tensor frozen(matrix(1, 1, {4}), false);
    frozen.grad = matrix(1, 1, {9});
    std::vector<Tensor*> only_frozen{&frozen};
    // An untracked tensor is left out of the returned penalty as well, otherwise this would be
    // 0.25 * 16 = 4.
    EXPECT_EQ(L2Regularizer(0.5f).apply(only_frozen), 0.0f);
    EXPECT_EQ(frozen.grad, matrix(1, 1, {9}));
    // Pins the default coefficient at 1e-4, with 5 as the sum of squares of w.
    EXPECT_EQ(L2Regularizer().apply(params), 1e-4f * 0.5f * 5.0f);
}

}  // namespace
}  // namespace vornix::core
