#pragma once
#include <vector>

#include "core/graph.h"

namespace vornix::core {

// A step of a network: records its forward pass on a Graph and reports the
// tensors holding its trainable parameters. Layers hold no per-call state;
// everything a pass produces lives in the Graph.
class Layer {
public:
    virtual ~Layer() = default;

    // Returns the output for `input` (one sample per row), owned by `graph` or
    // `input` itself. Never modifies the input or the layer.
    virtual Tensor* forward(Graph& graph, Tensor* input) = 0;

    // Trainable tensors, depth-first in insertion order; owned by the layers.
    virtual std::vector<Tensor*> parameters() { return {}; }

    // Whether this layer is `other` or holds it at any depth. Containers use it
    // to refuse an add that would make them contain themselves.
    virtual bool contains(const Layer* other) const { return this == other; }
};

}  // namespace vornix::core
