#include "layers/relu_layer.h"

namespace vornix::layers {

core::Tensor* ReLULayer::forward(core::Graph& graph, core::Tensor* input) { return graph.relu_in_place(input); }

}  // namespace vornix::layers
