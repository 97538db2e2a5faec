#pragma once
#include <memory>
#include <vector>

#include "core/layer.h"

namespace vornix::layers {

// Applies its children in the order they were added. A child may be added
// several times, to several containers, and containers nest to any depth.
class Sequential : public core::Layer {
public:
    // Appends `layer`, sharing its ownership. Throws std::invalid_argument for
    // an empty pointer, or for a layer that is or contains this container.
    void add(std::shared_ptr<core::Layer> layer);

    // The last child's output, or `input` itself when there is no child.
    core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;

    // The children's lists concatenated in child order.
    std::vector<core::Tensor*> parameters() override;

    bool contains(const core::Layer* other) const override;

    // The children in the order they were added, repeats included.
    const std::vector<std::shared_ptr<core::Layer>>& layers() const { return layers_; }

private:
    std::vector<std::shared_ptr<core::Layer>> layers_;
};

}  // namespace vornix::layers
