#pragma once
#include <vector>

#include "core/tensor.h"

namespace vornix::core {

// A penalty on parameter values, charged once per mini-batch after the backward
// pass and before the optimizer step.
class Regularizer {
public:
    virtual ~Regularizer() = default;

    // Adds the penalty's gradient into the grad of every tensor that requires
    // one and returns the penalty. Tensors without gradients are not touched.
    virtual float apply(const std::vector<Tensor*>& params) = 0;
};

}  // namespace vornix::core
