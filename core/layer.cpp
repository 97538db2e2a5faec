#include "core/layer.h"

#include "core/layer_tree.h"

namespace vornix::core {

namespace {
// Shared by every childless layer, so children() can return a reference that outlives the call.
const std::vector<std::shared_ptr<Layer>> no_children;
}

const std::vector<std::shared_ptr<Layer>>& Layer::children() const { return no_children; }

Tensor* Layer::forward_rows(Graph& graph, const MatrixView& rows) { return forward(graph, graph.copy_in(rows)); }

bool Layer::contains(const Layer* other) {
    // A match makes the visitor return false, which ends the walk early; the negation reports it
    // as true.
    return !walk_layers(*this, [other](const Layer& layer) { return &layer != other; });
}

void Layer::count_container_slot(Layer& child, bool added) {
    if (added) {
        child.container_slots_.fetch_add(1, std::memory_order_relaxed);
    } else {
        child.container_slots_.fetch_sub(1, std::memory_order_relaxed);
    }
}

}  // namespace vornix::core
