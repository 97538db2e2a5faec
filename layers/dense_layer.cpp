#include "layers/dense_layer.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random.h"

namespace vornix::layers {

namespace {

core::Matrix checked_zero_matrix(int rows, int cols) {
    if (rows < 0 || cols < 0) {
        throw std::invalid_argument("DenseLayer sizes must be non-negative, got " + core::shape_text(rows, cols) + ".");
    }
    core::Matrix m = core::make_matrix(rows, cols);
    m.setZero();
    return m;
}

void check_shape(const char* what, const core::Matrix& current, const core::MatrixView& given) {
    if (given.rows() != current.rows() || given.cols() != current.cols()) {
        throw std::invalid_argument(std::string(what) + " expects shape " + core::shape_text(current) + ", got " +
                                    core::shape_text(given.rows(), given.cols()) + ".");
    }
}

// `weights` itself, once `bias` is known to fit them.
core::Matrix&& checked_weights(core::Matrix&& weights, const core::Matrix& bias) {
    // Nothing has been moved yet, since an rvalue reference only refers to the caller's matrix, so
    // its shape can still be read here and in the message.
    if (bias.rows() != 1 || bias.cols() != weights.cols()) {
        throw std::invalid_argument("DenseLayer bias must have shape " + core::shape_text(1, weights.cols()) +
                                    " for weights of shape " + core::shape_text(weights) + ", got " +
                                    core::shape_text(bias) + ".");
    }
    return std::move(weights);
}

}  // namespace

// weights_ is built (from the checked weights) before bias_ takes over bias.
DenseLayer::DenseLayer(core::Matrix weights, core::Matrix bias)
    : weights_(checked_weights(std::move(weights), bias), true), bias_(std::move(bias), true) {}

DenseLayer::DenseLayer(int input_size, int output_size)
    : weights_(checked_zero_matrix(input_size, output_size), true), bias_(checked_zero_matrix(1, output_size), true) {
    const float limit = glorot_limit(input_size, output_size);
    const float low = -limit;
    float* w = weights_.value.data();
    const Eigen::Index count = weights_.value.size();
    std::mt19937& rng = core::shared_rng();
    const auto lock = core::lock_shared_rng();
    for (Eigen::Index k = 0; k < count; ++k) w[k] = core::uniform_float(rng, low, limit);
}

void DenseLayer::check_input_columns(Eigen::Index columns) const {
    if (columns != weights_.value.rows()) {
        throw std::invalid_argument("DenseLayer expects " + std::to_string(weights_.value.rows()) +
                                    " input columns, got " + std::to_string(columns) + ".");
    }
}

core::Tensor* DenseLayer::forward(core::Graph& graph, core::Tensor* input) {
    check_input_columns(input->value.cols());
    // A prediction holds this layer shared, and its weights change only under
    // exclusive holds (fit, set_weights), so the transposed copy is current.
    const core::Matrix& w = weights_.value;
    if (!graph.records() && input->value.rows() == 1 && core::splits_row_product(w.rows(), w.cols())) {
        return graph.add_bias_in_place(graph.row_matmul(input, transposed_weights_.of(w, gate())), &bias_);
    }
    return graph.add_bias_in_place(graph.matmul(input, &weights_), &bias_);
}

core::Tensor* DenseLayer::forward_rows(core::Graph& graph, const core::MatrixView& rows) {
    if (rows.rows() == 1) return Layer::forward_rows(graph, rows);
    check_input_columns(rows.cols());
    return graph.add_bias_in_place(graph.matmul_rows(rows, &weights_), &bias_);
}

void DenseLayer::set_weights(const core::MatrixView& weights) {
    core::CallMarks marks("set_weights");
    // of() compares the gate's count of exclusive holds, so writing without this one would leave
    // single-row predictions on the old transposed weights.
    marks.take(gate(), core::CallGate::Mode::exclusive, "this", "DenseLayer", "");
    check_shape("DenseLayer.set_weights", weights_.value, weights);
    weights_.value = weights;
}

void DenseLayer::set_bias(const core::MatrixView& bias) {
    core::CallMarks marks("set_bias");
    marks.take(gate(), core::CallGate::Mode::exclusive, "this", "DenseLayer", "");
    check_shape("DenseLayer.set_bias", bias_.value, bias);
    bias_.value = bias;
}

// These point at members: they are valid only while the layer lives, and the caller must not free
// them.
std::vector<core::Tensor*> DenseLayer::parameters() { return {&weights_, &bias_}; }

core::Matrix DenseLayer::get_weights() const {
    core::CallMarks marks("get_weights");
    marks.take(gate(), core::CallGate::Mode::shared, "this", "DenseLayer", "");
    // The returned copy is complete before marks is destroyed, so the hold covers all of it.
    return weights_.value;
}

core::Matrix DenseLayer::get_bias() const {
    core::CallMarks marks("get_bias");
    marks.take(gate(), core::CallGate::Mode::shared, "this", "DenseLayer", "");
    return bias_.value;
}

std::pair<core::Matrix, core::Matrix> DenseLayer::get_weights_and_bias(const char* call) const {
    core::CallMarks marks(call);
    marks.take(gate(), core::CallGate::Mode::shared, "this", "DenseLayer", "");
    return {weights_.value, bias_.value};
}

float DenseLayer::glorot_limit(int input_size, int output_size) {
    // Uniform Glorot (Xavier) bound (Glorot & Bengio, 2010). Both sizes fit an
    // int but their sum need not; every sum that fits converts to the same
    // float as before, so the bound is unchanged wherever it was finite.
    const std::int64_t fan_sum = std::int64_t(input_size) + output_size;
    // Sizes 2 and 4 give sqrt(6 / 6) = 1, so weights are drawn between -1 and 1. Sizes 0 and 0
    // give infinity, but such a layer has no weights to draw.
    return static_cast<float>(std::sqrt(6.0f / static_cast<float>(fan_sum)));
}

}  // namespace vornix::layers
