#pragma once
#include "core/layer.h"

namespace vornix::layers {

// x where x > 0, alpha * x elsewhere; no parameters. Any alpha is used as given.
class LeakyReLULayer : public core::Layer {
public:
    static constexpr float default_alpha = 0.01f;

    explicit LeakyReLULayer(float alpha = default_alpha) : alpha_(alpha) {}
    core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;
    const char* kind() const override { return "LeakyReLULayer"; }

    float alpha() const { return alpha_; }

private:
    float alpha_;
};

}  // namespace vornix::layers
