#pragma once
#include <utility>

#include "core/layer.h"
#include "kernels/transposed_copy.h"

namespace vornix::layers {

// Fully connected layer: output = input * weights + bias, both recorded on the
// graph. Owns its two parameter tensors by value.
class DenseLayer : public core::Layer {
public:
    // Weights are drawn from the shared generator in row-major order with the
    // uniform Glorot bound sqrt(6 / (input_size + output_size)); the bias is zero.
    // Throws std::invalid_argument for a negative size and std::bad_alloc when
    // input_size * output_size does not fit a signed 32-bit integer or memory
    // runs out; nothing is drawn then.
    DenseLayer(int input_size, int output_size);

    // A layer holding `weights` (input_size, output_size) and `bias`
    // (1, output_size); draws nothing. Throws std::invalid_argument naming both
    // shapes when bias is not (1, weights.cols()).
    DenseLayer(core::Matrix weights, core::Matrix bias);

    // (r, input_size) -> (r, output_size). Throws std::invalid_argument when the
    // input does not have input_size columns.
    core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;
    // The product reads the rows where they lie; a single row takes forward's
    // path for one row, on a copy.
    core::Tensor* forward_rows(core::Graph& graph, const core::MatrixView& rows) override;

    // Weights first, then the bias.
    std::vector<core::Tensor*> parameters() override;

    const char* kind() const override { return "DenseLayer"; }

    // Copies of the parameters. Each marks the layer shared for the copy, so it
    // is refused with std::runtime_error while a fit in another thread trains it.
    core::Matrix get_weights() const;  // (input_size, output_size)
    core::Matrix get_bias() const;     // (1, output_size)

    // Copies of the weights and the bias taken under one shared mark, so that
    // no step falls between them; refused as get_weights, naming `call`.
    std::pair<core::Matrix, core::Matrix> get_weights_and_bias(const char* call) const;

    // The bound sqrt(6 / (input_size + output_size)) in single precision, the
    // sum taken without overflow; for non-negative sizes.
    static float glorot_limit(int input_size, int output_size);

    // Copy new values into the existing storage, which never moves, so a
    // compiled optimizer's list stays valid and the next step starts from them.
    // Throw std::invalid_argument naming both shapes, changing nothing, unless
    // the argument has exactly the current shape. Each marks the layer
    // exclusively, so it is refused with std::runtime_error while a call in
    // another thread (fit, predict, a copy) uses the layer.
    void set_weights(const core::MatrixView& weights);  // (input_size, output_size)
    void set_bias(const core::MatrixView& bias);        // (1, output_size)

private:
    // Throws std::invalid_argument unless an input has input_size columns.
    void check_input_columns(Eigen::Index columns) const;

    core::Tensor weights_;  // (input_size, output_size)
    core::Tensor bias_;     // (1, output_size)
    // The weights transposed, for predictions of one row on several threads
    // (splits_row_product); made by the first after each change.
    core::TransposedCopy transposed_weights_;
};

}  // namespace vornix::layers
