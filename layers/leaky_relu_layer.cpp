#include "layers/leaky_relu_layer.h"

namespace vornix::layers {

core::Tensor* LeakyReLULayer::forward(core::Graph& graph, core::Tensor* input) {
    return graph.leaky_relu_in_place(input, alpha_);
}

}  // namespace vornix::layers
