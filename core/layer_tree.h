#pragma once
// Walks over a tree of layers. Every walk keeps its path in a vector on the
// heap rather than on the call stack, so any depth of nesting is walked on any
// thread's stack; memory for the path can run out (std::bad_alloc), which
// leaves the tree as it was.
#include <cstddef>
#include <memory>
#include <vector>

#include "core/call_gate.h"
#include "core/layer.h"

namespace vornix::core {

// Calls visit(layer) for `root` and then every layer below it, depth first in
// child order, each time a layer is reached (a layer held twice is visited
// twice). Each layer is visited before its children are read, so that visit may
// mark it first. The walk stops, returning false, as soon as visit returns false.
template <class Visit>
bool walk_layers(Layer& root, Visit&& visit) {
    if (!visit(root)) return false;
    struct Level {
        const std::vector<std::shared_ptr<Layer>>* layers;
        std::size_t next;
    };
    const std::vector<std::shared_ptr<Layer>>& top = root.children();
    if (top.empty()) return true;
    std::vector<Level> path{{&top, 0}};
    while (!path.empty()) {
        Level& level = path.back();
        if (level.next == level.layers->size()) {
            path.pop_back();
            continue;
        }
        Layer& layer = *(*level.layers)[level.next++];
        if (!visit(layer)) return false;
        const std::vector<std::shared_ptr<Layer>>& below = layer.children();
        if (!below.empty()) path.push_back({&below, 0});
    }
    return true;
}

// The leaves of a tree are its layers without children (an empty container
// among them, which passes its input on); a forward pass through the root
// applies them in the order returned, a leaf held twice twice.

// Marks `root` and every layer below it in `mode` for the call holding
// `marks` (refusals name a layer "a <kind> it uses") and returns the leaves.
// Once marked, no other call can change the tree's structure until the marks go.
std::vector<Layer*> mark_layers(CallMarks& marks, Layer& root, CallGate::Mode mode);

// The leaves, for a caller that keeps the tree from changing meanwhile.
std::vector<Layer*> leaf_layers(Layer& root);

}  // namespace vornix::core
