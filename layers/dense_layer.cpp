#include "layers/dense_layer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/random.h"

namespace vornix::layers {

namespace {

core::Matrix checked_zero_matrix(int rows, int cols) {
    if (rows < 0 || cols < 0) {
        throw std::invalid_argument("DenseLayer sizes must be non-negative, got " + std::to_string(rows) +
                                    " x " + std::to_string(cols) + ".");
    }
    core::Matrix m = core::make_matrix(rows, cols);
    m.setZero();
    return m;
}

}  // namespace

DenseLayer::DenseLayer(int input_size, int output_size)
    : weights_(checked_zero_matrix(input_size, output_size), true),
      bias_(checked_zero_matrix(1, output_size), true) {
    // Uniform Glorot (Xavier) bound, computed in single precision.
    const float limit = static_cast<float>(std::sqrt(6.0f / static_cast<float>(input_size + output_size)));
    const float low = -limit;
    float* w = weights_.value.data();
    const Eigen::Index count = weights_.value.size();
    std::mt19937& rng = core::shared_rng();
    const auto lock = core::lock_shared_rng();
    for (Eigen::Index k = 0; k < count; ++k) w[k] = core::uniform_float(rng, low, limit);
}

core::Tensor* DenseLayer::forward(core::Graph& graph, core::Tensor* input) {
    if (input->value.cols() != weights_.value.rows()) {
        throw std::invalid_argument("DenseLayer expects " + std::to_string(weights_.value.rows()) +
                                    " input columns, got " + std::to_string(input->value.cols()) + ".");
    }
    return graph.add_bias(graph.matmul(input, &weights_), &bias_);
}

std::vector<core::Tensor*> DenseLayer::parameters() { return {&weights_, &bias_}; }

}  // namespace vornix::layers
