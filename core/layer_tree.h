#pragma once
// Walks over a tree of layers. A walk keeps the levels above the one it is in
// in a vector on the heap rather than on the call stack, so any depth of
// nesting is walked on any thread's stack, and a tree of one level takes no
// memory at all. Where memory for the levels runs out, std::bad_alloc leaves
// the tree as it was.
//
// The leaves of a tree are its layers without children (an empty container
// among them, which passes its input on); a forward pass through the root
// applies them in walk order, a leaf held twice twice.
#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/call_gate.h"
#include "core/graph.h"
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
    Level level{&root.children(), 0};
    std::vector<Level> above;
    for (;;) {
        if (level.next == level.layers->size()) {
            if (above.empty()) return true;
            level = above.back();
            above.pop_back();
            continue;
        }
        Layer& layer = *(*level.layers)[level.next++];
        if (!visit(layer)) return false;
        const std::vector<std::shared_ptr<Layer>>& below = layer.children();
        if (!below.empty()) {
            above.push_back(level);
            level = Level{&below, 0};
        }
    }
}

// Marks every layer below `root` in `mode` for the call holding `marks`, which
// holds the root's mark already; refusals name a layer "a <kind> it uses".
// Once the marks are taken, no other call can change the tree's structure
// until they go.
void mark_layers_below(CallMarks& marks, Layer& root, CallGate::Mode mode);

// The leaves below `root`, in order; `root` itself when it has no children.
// The caller keeps the tree from changing meanwhile.
std::vector<Layer*> leaf_layers(Layer& root);

// The output of the leaves below `root` applied in turn to `input`, or
// `input` itself when there are none. The caller keeps the tree from changing.
Tensor* forward_through(Layer& root, Graph& graph, Tensor* input);
// The same for rows held outside the graph, on a graph that records nothing:
// the first leaf reads them (Layer::forward_rows); with no leaves, the output
// is a copy of them.
Tensor* forward_through(Layer& root, Graph& graph, const MatrixView& rows);

}  // namespace vornix::core
