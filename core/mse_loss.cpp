/*
 * Scores a batch and, when the prediction requires a gradient, writes the loss gradient into it.
 */
#include "core/mse_loss.h"

namespace vornix::core {

float MSELoss::compute(Tensor* prediction, Tensor* target) {
    check_same_shape("MSELoss", prediction->value, target->value);
    const Matrix& p = prediction->value;  // (batch, outputs)
    const Matrix& t = target->value;      // (batch, outputs)
    const float n = static_cast<float>(p.rows());
    if (prediction->requires_grad) {
        // The next line assigns every element rather than adding, so the uninitialised storage is
        // never read.
        resize_uninitialised(prediction->grad, t.rows(), t.cols());
        prediction->grad.array() = ((p.array() - t.array()) * 2.0f) / n;
    }
    const float sum_of_squares = (p - t).squaredNorm();
    return sum_of_squares / n;
}

}  // namespace vornix::core
