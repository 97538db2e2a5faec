#pragma once
// A layer that applies other layers and computes nothing itself: what a Model
// needs of its root. The children and their destruction are Layer's protocol
// (children, take_children); this adds growing a container, so that core
// builds a network in a container that layers/ implements (Sequential).
#include <cstddef>
#include <memory>

#include "core/layer.h"

namespace vornix::core {

class LayerContainer : public Layer {
public:
    // Appends `layer` for a caller that holds this container's exclusive mark.
    // Throws std::invalid_argument for an empty pointer, or for a layer that is
    // or contains this container; std::bad_alloc when memory runs out. Changes
    // nothing when it throws.
    virtual void append(std::shared_ptr<Layer> layer) = 0;

    // Makes room for `count` children in all, so that appending up to that
    // many cannot run out of memory. Throws std::bad_alloc, changing nothing.
    virtual void reserve(std::size_t count) = 0;
};

}  // namespace vornix::core
