#include "core/layer_tree.h"

namespace vornix::core {

void mark_layers_below(CallMarks& marks, Layer& root, CallGate::Mode mode) {
    walk_layers(root, [&](Layer& layer) {
        if (&layer != &root) marks.take(layer.gate(), mode, "a", layer.kind(), " it uses");
        return true;
    });
}

std::vector<Layer*> leaf_layers(Layer& root) {
    std::vector<Layer*> leaves;
    walk_layers(root, [&](Layer& layer) {
        if (layer.children().empty()) leaves.push_back(&layer);
        return true;
    });
    return leaves;
}

Tensor* forward_through(Layer& root, Graph& graph, const MatrixView& rows) {
    Tensor* x = nullptr;
    walk_layers(root, [&](Layer& layer) {
        if (&layer != &root && layer.children().empty())
            x = x ? layer.forward(graph, x) : layer.forward_rows(graph, rows);
        return true;
    });
    return x ? x : graph.copy_in(rows);
}

Tensor* forward_through(Layer& root, Graph& graph, Tensor* input) {
    Tensor* x = input;
    // The root is a container; a childless one among its leaves passes its input on.
    walk_layers(root, [&](Layer& layer) {
        if (&layer != &root && layer.children().empty()) x = layer.forward(graph, x);
        return true;
    });
    return x;
}

}  // namespace vornix::core
