#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/call_gate.h"
#include "core/graph.h"

namespace vornix::core {

// A step of a network: records its forward pass on a Graph and reports the
// tensors holding its trainable parameters. Layers hold no per-call state;
// everything a pass produces lives in the Graph. A container (Sequential)
// applies other layers and computes nothing itself; the engine reaches its
// children through children() and walks trees with a stack on the heap, so a
// tree may nest to any depth on any thread's stack.
class Layer {
public:
    Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    virtual ~Layer() = default;

    // Returns the output for `input` (one sample per row), owned by `graph` or
    // `input` itself. Never modifies the input or the layer.
    virtual Tensor* forward(Graph& graph, Tensor* input) = 0;

    // forward of rows held outside the graph (a block of a prediction's
    // input) on a graph that records nothing, with the same bits. This one
    // copies them into a slot first; a layer that can read them where they
    // lie (DenseLayer) overrides it. Never modifies the rows.
    virtual Tensor* forward_rows(Graph& graph, const MatrixView& rows);

    // Trainable tensors, depth-first in insertion order; owned by the layers.
    virtual std::vector<Tensor*> parameters() { return {}; }

    // The class name that refusals use: "DenseLayer", "Sequential", ...
    virtual const char* kind() const = 0;

    // The layers a container applies, in order; empty for every other layer.
    virtual const std::vector<std::shared_ptr<Layer>>& children() const;

    // Whether this layer is `other` or holds it at any depth. Containers use it
    // to refuse an add that would make them contain themselves. Throws
    // std::bad_alloc when memory for the walk runs out.
    bool contains(const Layer* other);

    // Taken by every call that uses the layer: shared by calls that read it,
    // exclusive by calls that change it (training, adding to a container).
    CallGate& gate() const { return gate_; }

protected:
    // Containers count the slots that hold each child (a layer added twice
    // fills two), so that a layer in no container is known to be inside no
    // other layer without a walk.
    static void count_container_slot(Layer& child, bool added);
    bool in_a_container() const { return container_slots_.load(std::memory_order_relaxed) != 0; }

    // For a container being destroyed: moves the children of `dying`, whose
    // last owner it is, to the end of `out` and leaves `dying` none, so that
    // nested containers are destroyed one after another rather than one inside
    // the other. Throws std::bad_alloc, changing neither, when `out` cannot grow.
    static void take_children(Layer& dying, std::vector<std::shared_ptr<Layer>>& out) { dying.give_children(out); }

private:
    virtual void give_children(std::vector<std::shared_ptr<Layer>>& /*out*/) {}

    mutable CallGate gate_;
    std::atomic<std::size_t> container_slots_{0};
};

}  // namespace vornix::core
