#include "layers/sequential.h"

#include <stdexcept>

namespace vornix::layers {

void Sequential::add(std::shared_ptr<core::Layer> layer) {
    if (!layer) throw std::invalid_argument("Sequential.add expects a layer, got None.");
    // A container inside itself would recurse without end in forward and parameters.
    if (layer->contains(this)) {
        throw std::invalid_argument("Sequential.add refuses a layer that is or contains this Sequential.");
    }
    layers_.push_back(std::move(layer));
}

core::Tensor* Sequential::forward(core::Graph& graph, core::Tensor* input) {
    core::Tensor* x = input;
    for (const auto& layer : layers_) x = layer->forward(graph, x);
    return x;
}

std::vector<core::Tensor*> Sequential::parameters() {
    std::vector<core::Tensor*> result;
    if (!layers_.empty()) result.reserve(2 * layers_.size());
    for (const auto& layer : layers_) {
        const std::vector<core::Tensor*> own = layer->parameters();
        result.insert(result.end(), own.begin(), own.end());
    }
    return result;
}

bool Sequential::contains(const core::Layer* other) const {
    if (this == other) return true;
    for (const auto& layer : layers_) {
        if (layer->contains(other)) return true;
    }
    return false;
}

}  // namespace vornix::layers
