#pragma once
#include <memory>
#include <vector>

#include "core/tensor.h"

namespace vornix::core {

// Turns accumulated gradients into new parameter values. The list it steps is
// the one last handed over; the tensors belong to the layers of the model that
// handed it over, which is recorded alongside so that a list whose owner is gone
// or is another model is never stepped.
class Optimizer {
public:
    explicit Optimizer(float learning_rate) : learning_rate(learning_rate) {}
    virtual ~Optimizer() = default;

    // Replaces the list (a copy; nothing changes when given `params` itself)
    // and restarts any per-parameter state.
    virtual void set_parameters(const std::vector<Tensor*>& list) = 0;

    // One update of every listed tensor that requires a gradient, in list
    // order. Gradients are left as they are.
    virtual void step() = 0;

    // set_parameters, then records `owner` as the holder of the listed tensors.
    // If set_parameters throws, the optimizer is bound to nothing.
    void bind(const std::vector<Tensor*>& list, const std::shared_ptr<const void>& owner);

    // Whether the list was last handed over for `owner`, which is still alive.
    bool is_bound_to(const void* owner) const;

    std::vector<Tensor*> params;
    float learning_rate;

private:
    std::weak_ptr<const void> owner_;
};

}  // namespace vornix::core
