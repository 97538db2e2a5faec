#include "layers/dense_layer.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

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

std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

void check_shape(const char* what, const core::Matrix& current, const core::MatrixView& given) {
    if (given.rows() != current.rows() || given.cols() != current.cols()) {
        throw std::invalid_argument(std::string(what) + " expects shape " + shape_text(current.rows(), current.cols()) +
                                    ", got " + shape_text(given.rows(), given.cols()) + ".");
    }
}

// `weights` itself, once `bias` is known to fit them.
core::Matrix&& checked_weights(core::Matrix&& weights, const core::Matrix& bias) {
    if (bias.rows() != 1 || bias.cols() != weights.cols()) {
        throw std::invalid_argument("DenseLayer bias must have shape " + shape_text(1, weights.cols()) +
                                    " for weights of shape " + shape_text(weights.rows(), weights.cols()) +
                                    ", got " + shape_text(bias.rows(), bias.cols()) + ".");
    }
    return std::move(weights);
}

}  // namespace

// weights_ is built (from the checked weights) before bias_ takes over bias.
DenseLayer::DenseLayer(core::Matrix weights, core::Matrix bias)
    : weights_(checked_weights(std::move(weights), bias), true), bias_(std::move(bias), true) {}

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

void DenseLayer::set_weights(const core::MatrixView& weights) {
    check_shape("DenseLayer.set_weights", weights_.value, weights);
    weights_.value = weights;
}

void DenseLayer::set_bias(const core::MatrixView& bias) {
    check_shape("DenseLayer.set_bias", bias_.value, bias);
    bias_.value = bias;
}

std::vector<core::Tensor*> DenseLayer::parameters() { return {&weights_, &bias_}; }

}  // namespace vornix::layers
