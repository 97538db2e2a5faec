#pragma once
#include <memory>
#include <vector>

#include "core/layer_container.h"

namespace vornix::layers {

// Applies its children in the order they were added. A child may be added
// several times, to several containers, and containers nest to any depth:
// forward, parameters, contains and destruction all walk the tree with a stack
// on the heap.
class Sequential : public core::LayerContainer {
public:
    Sequential() = default;
    ~Sequential() override;

    // Appends `layer`, sharing its ownership. Marks this container exclusively
    // for the call, so it is refused with std::runtime_error while a call in
    // another thread uses the container. Otherwise as append, whose refusal of
    // an empty pointer names it `empty` (as the caller's language calls it).
    void add(std::shared_ptr<core::Layer> layer, const char* empty = "an empty pointer");

    void append(std::shared_ptr<core::Layer> layer) override;
    void reserve(std::size_t count) override;

    // The leaves' outputs in turn, or `input` itself when there is none.
    core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;

    // The leaves' lists concatenated in order.
    std::vector<core::Tensor*> parameters() override;

    const char* kind() const override { return "Sequential"; }
    const std::vector<std::shared_ptr<core::Layer>>& children() const override { return layers_; }

private:
    void give_children(std::vector<std::shared_ptr<core::Layer>>& out) override;

    std::vector<std::shared_ptr<core::Layer>> layers_;
};

}  // namespace vornix::layers
