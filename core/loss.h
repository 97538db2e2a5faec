#pragma once
#include "core/tensor.h"

namespace vornix::core {

// Scores a batch and seeds the backward pass. Losses are stateless, so one
// object may serve several models.
class Loss {
public:
    virtual ~Loss() = default;

    // Returns the batch loss, averaged over the rows (samples). When
    // prediction->requires_grad, replaces prediction->grad with d(loss)/d(prediction).
    // Never records on a tape, never changes either value or target->grad.
    // Throws std::invalid_argument, before writing anything, when the shapes differ.
    virtual float compute(Tensor* prediction, Tensor* target) = 0;
};

// Throws std::invalid_argument naming both shapes unless they are equal.
void check_same_shape(const char* loss_name, const Matrix& prediction, const Matrix& target);

}  // namespace vornix::core
