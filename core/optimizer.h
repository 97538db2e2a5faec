#pragma once
#include <memory>
#include <vector>

#include "core/call_gate.h"
#include "core/tensor.h"

namespace vornix::core {

// Turns accumulated gradients into new parameter values. The list it steps is
// the one last handed over; the tensors belong to the layers of the model that
// handed it over, which is recorded alongside so that a list whose owner is gone
// or is another model is never stepped.
class Optimizer {
public:
    explicit Optimizer(float learning_rate) : learning_rate(learning_rate) {}
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;
    virtual ~Optimizer() = default;

    // Replaces the list (a copy; nothing changes when given `params` itself)
    // and restarts any per-parameter state. Throws std::bad_alloc when memory
    // runs out, and then changes nothing.
    virtual void set_parameters(const std::vector<Tensor*>& list) = 0;

    // One update of every listed tensor that requires a gradient, in list
    // order. Gradients are left as they are.
    virtual void step() = 0;

    // set_parameters, then records `owner` as the holder of the listed tensors.
    // If set_parameters throws, nothing changes: the optimizer keeps its list,
    // its state and its owner.
    void bind(const std::vector<Tensor*>& list, const std::shared_ptr<const void>& owner);

    // Whether the list was last handed over for `owner`, which is still alive.
    bool is_bound_to(const void* owner) const;

    // The class name that refusals use: "SGD", "Adam".
    virtual const char* kind() const = 0;

    // Taken exclusively by every call that steps the optimizer or hands it a list.
    CallGate& gate() { return gate_; }

    std::vector<Tensor*> params;
    float learning_rate;

private:
    std::weak_ptr<const void> owner_;
    CallGate gate_;
};

}  // namespace vornix::core
