#pragma once
#include "core/loss.h"

namespace vornix::core {

// Softmax over each row of logits, cross-entropy against the target row
// (one-hot or probabilities), averaged over rows. The prediction's own gradient
// matrix holds the shifted logits, so a call allocates only three row-length
// vectors and never a second matrix of the prediction's size; when the
// prediction requires no gradient that matrix is still used as scratch.
// Throws std::invalid_argument for differing shapes and for a prediction with
// rows but no columns, which has no row maximum.
class SoftmaxCrossEntropyLoss : public Loss {
public:
    float compute(Tensor* prediction, Tensor* target) override;
};

}  // namespace vornix::core
