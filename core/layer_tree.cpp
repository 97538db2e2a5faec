#include "core/layer_tree.h"

namespace vornix::core {

std::vector<Layer*> mark_layers(CallMarks& marks, Layer& root, CallGate::Mode mode) {
    std::vector<Layer*> leaves;
    walk_layers(root, [&](Layer& layer) {
        marks.take(layer.gate(), mode, "a", layer.kind(), " it uses");
        if (layer.children().empty()) leaves.push_back(&layer);
        return true;
    });
    return leaves;
}

std::vector<Layer*> leaf_layers(Layer& root) {
    std::vector<Layer*> leaves;
    walk_layers(root, [&](Layer& layer) {
        if (layer.children().empty()) leaves.push_back(&layer);
        return true;
    });
    return leaves;
}

}  // namespace vornix::core
