#pragma once
#include "core/layer.h"

namespace vornix::layers {

// max(x, 0) element by element; no parameters.
class ReLULayer : public core::Layer {
public:
    core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;
    const char* kind() const override { return "ReLULayer"; }
};

}  // namespace vornix::layers
