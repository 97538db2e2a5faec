/*
 * Delegates to the graph's leaky_relu with the slope fixed at construction.
 */
#include "layers/leaky_relu_layer.h"

namespace vornix::layers {

core::Tensor* LeakyReLULayer::forward(core::Graph& graph, core::Tensor* input) {
    return graph.leaky_relu(input, alpha_);
}

}  // namespace vornix::layers
