#pragma once
#include "kernels/matrix.h"

namespace vornix::core {

// A forward value paired with the gradient of the loss with respect to it.
// Parameter tensors are members of their layer; every other tensor lives in a
// Graph arena. Everything else holds non-owning Tensor pointers.
struct Tensor {
    // Takes over the storage of `value`. `grad` is a zero matrix of the
    // value's shape when `requires_grad`, empty (0 x 0) otherwise.
    Tensor(Matrix&& value, bool requires_grad);

    Matrix value;  // (rows, cols)
    Matrix grad;   // (rows, cols) while requires_grad; otherwise unspecified scratch
    bool requires_grad;
};

}  // namespace vornix::core
