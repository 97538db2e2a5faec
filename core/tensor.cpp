#include "core/tensor.h"

namespace vornix::core {

Tensor::Tensor(Matrix&& value_in, bool requires_grad_in) : value(std::move(value_in)), requires_grad(requires_grad_in) {
    if (requires_grad) {
        grad = make_matrix(value.rows(), value.cols());
        grad.setZero();
    }
}

}  // namespace vornix::core
