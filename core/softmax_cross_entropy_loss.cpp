#include "core/softmax_cross_entropy_loss.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vornix::core {

float SoftmaxCrossEntropyLoss::compute(Tensor* prediction, Tensor* target) {
    check_same_shape("SoftmaxCrossEntropyLoss", prediction->value, target->value);
    const Matrix& x = prediction->value;  // (batch, classes) logits
    const Matrix& t = target->value;      // (batch, classes)
    const Eigen::Index rows = x.rows();
    const Eigen::Index cols = x.cols();
    if (rows > 0 && cols == 0) {
        throw std::invalid_argument("SoftmaxCrossEntropyLoss needs at least one class column, got shape " +
                                    shape_text(x) + ".");
    }
    const float n = static_cast<float>(rows);

    Matrix& z = prediction->grad;
    resize_uninitialised(z, rows, cols);
    z = x;
    const Eigen::VectorXf row_max = z.rowwise().maxCoeff();  // (batch)
    // Shifting by the row maximum leaves the softmax unchanged and keeps every
    // exponent at most 0, so exp cannot overflow and each row sum is at least 1.
    for (Eigen::Index i = 0; i < rows; ++i) {
        for (Eigen::Index j = 0; j < cols; ++j) z(i, j) -= row_max[i];
    }
    const Eigen::VectorXf row_sum = z.array().exp().rowwise().sum();  // (batch)
    const Eigen::VectorXf log_row_sum = row_sum.array().log();       // (batch)

    // z - log_row_sum is the row's log-softmax.
    float log_likelihood = 0.0f;
    for (Eigen::Index i = 0; i < rows; ++i) {
        for (Eigen::Index j = 0; j < cols; ++j) log_likelihood += (z(i, j) - log_row_sum[i]) * t(i, j);
    }
    const float loss = (-log_likelihood) / n;

    if (prediction->requires_grad) {
        // (softmax(x) - t) / rows
        for (Eigen::Index i = 0; i < rows; ++i) {
            for (Eigen::Index j = 0; j < cols; ++j) z(i, j) = std::exp(z(i, j)) / row_sum[i];
        }
        z -= t;
        z /= n;
    }
    return loss;
}

}  // namespace vornix::core
