#include "layers/sequential.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "core/layer_tree.h"

namespace vornix::layers {

Sequential::~Sequential() {
    // Each child whose last owner is this container would be destroyed inside
    // this destructor, and its own children inside that one: a chain of nested
    // containers would take stack in proportion to its depth. Instead a dying
    // child container hands its children over to this loop first. Should
    // memory for them run out, that one child destroys its own subtree.
    std::vector<std::shared_ptr<core::Layer>> pending = std::move(layers_);
    while (!pending.empty()) {
        std::shared_ptr<core::Layer> child = std::move(pending.back());
        pending.pop_back();
        count_container_slot(*child, false);
        if (child.use_count() == 1) {
            try {
                take_children(*child, pending);
            } catch (const std::bad_alloc&) {
            }
        }
    }
}

void Sequential::add(std::shared_ptr<core::Layer> layer, const char* empty) {
    core::CallMarks marks("Sequential.add");
    marks.take(gate(), core::CallGate::Mode::exclusive, "this", "Sequential", "");
    if (!layer) throw std::invalid_argument(std::string("Sequential.add expects a layer, got ") + empty + ".");
    append(std::move(layer));
}

void Sequential::append(std::shared_ptr<core::Layer> layer) {
    if (!layer) throw std::invalid_argument("Sequential.add expects a layer, got an empty pointer.");
    // A container inside itself would make every walk over it endless. One
    // that no container holds is inside no layer but itself.
    const bool cycle = in_a_container() ? layer->contains(this) : layer.get() == this;
    if (cycle) throw std::invalid_argument("Sequential.add refuses a layer that is or contains this Sequential.");
    layers_.push_back(layer);
    count_container_slot(*layer, true);
}

void Sequential::reserve(std::size_t count) { layers_.reserve(count); }

core::Tensor* Sequential::forward(core::Graph& graph, core::Tensor* input) {
    return core::forward_through(*this, graph, input);
}

std::vector<core::Tensor*> Sequential::parameters() {
    std::vector<core::Tensor*> result;
    core::walk_layers(*this, [&](core::Layer& layer) {
        if (&layer != this && layer.children().empty()) {
            const std::vector<core::Tensor*> own = layer.parameters();
            result.insert(result.end(), own.begin(), own.end());
        }
        return true;
    });
    return result;
}

void Sequential::give_children(std::vector<std::shared_ptr<core::Layer>>& out) {
    if (out.empty()) {
        out.swap(layers_);
        return;
    }
    // Growing by doubling keeps a wide tree's teardown linear.
    const std::size_t needed = out.size() + layers_.size();
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    std::move(layers_.begin(), layers_.end(), std::back_inserter(out));
    layers_.clear();
}

}  // namespace vornix::layers
