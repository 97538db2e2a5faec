#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/call_gate.h"
#include "core/tensor.h"

namespace vornix::core {

// What steps have built up for the list an optimizer was handed, in a form
// that can be saved and put back: the number of steps made, and per kind of
// moment the optimizer keeps, one matrix per listed tensor.
struct OptimizerState {
    std::int64_t step_count = 0;
    std::vector<std::vector<Matrix>> moments;  // moments[k][i]: moment k of list entry i
};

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
    void step() { update(false); }

    // step, leaving every gradient it read at zero, as the next mini-batch
    // needs it: each is cleared in the same pass that reads it, while it is
    // in the cache, once the last entry of its tensor in the list has read it
    // (a tensor listed twice is stepped twice with the same gradient).
    void step_and_clear_gradients() {
        find_last_entries();
        update(true);
    }

    // set_parameters, then records `owner` as the holder of the listed tensors.
    // If set_parameters throws, nothing changes: the optimizer keeps its list,
    // its state and its owner.
    void bind(const std::vector<Tensor*>& list, const std::shared_ptr<const void>& owner);

    // Whether the list was last handed over for `owner`, which is still alive.
    bool is_bound_to(const void* owner) const;

    // Whether the list was last handed over for an owner that is still alive.
    bool is_bound() const { return !owner_.expired(); }

    // A copy of the state for the current list; each moment is shaped like
    // its tensor's value. {0, {}} for an optimizer that keeps none.
    virtual OptimizerState state() const { return {}; }

    // Throws std::invalid_argument, naming what differs, unless `state` could
    // be this optimizer's state for `list`: as many kinds of moment as it
    // keeps, one matrix per entry holding as many values as the entry's value
    // (in row-major order, whatever the matrix's own shape), and a step count
    // from 0 to the largest it can hold (0 when it keeps no state).
    void check_state(const std::vector<Tensor*>& list, const OptimizerState& state) const;

    // check_state against the current list, then goes on from `state` as
    // though its steps had been made here. Allocates nothing.
    void restore_state(const OptimizerState& state);

    // The class name that refusals use: "SGD", "Adam".
    virtual const char* kind() const = 0;

    // Taken exclusively by every call that steps the optimizer or hands it a list.
    CallGate& gate() { return gate_; }

    std::vector<Tensor*> params;
    float learning_rate;

protected:
    // step, and with clear_gradients, step_and_clear_gradients.
    virtual void update(bool clear_gradients) = 0;

    // Whether entry i is its tensor's last in the list, as find_last_entries
    // found it before this update.
    bool is_last_entry(std::size_t i) const { return last_entry_[i] != 0; }

    // How many kinds of moment step keeps per list entry, and the largest step
    // count it can hold; zero for an optimizer without state.
    virtual std::size_t moment_kinds() const { return 0; }
    virtual std::int64_t max_step_count() const { return 0; }

    // Takes over a state that check_state has accepted for the current list.
    virtual void take_state(const OptimizerState&) {}

private:
    // Marks each entry that is its tensor's last in `params`, in one pass;
    // only when the list differs from the one marked last time (it is public,
    // so it is compared, not trusted), so a step allocates nothing. Throws
    // std::bad_alloc before any update when memory runs out.
    void find_last_entries();

    std::vector<Tensor*> marked_list_;
    std::vector<char> last_entry_;  // one per entry of marked_list_
    std::weak_ptr<const void> owner_;
    CallGate gate_;
};

}  // namespace vornix::core
