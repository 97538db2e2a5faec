#include "core/optimizer.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace vornix::core {

void Optimizer::bind(const std::vector<Tensor*>& list, const std::shared_ptr<const void>& owner) {
    // This may throw, so it comes first: the owner changes only once the list is in place.
    set_parameters(list);
    owner_ = owner;
}

bool Optimizer::is_bound_to(const void* owner) const {
    // Locking yields nothing once the owner is gone, so a new object at the same address does not
    // match.
    const std::shared_ptr<const void> current = owner_.lock();
    return current && current.get() == owner;
}

void Optimizer::find_last_entries() {
    if (marked_list_ == params && last_entry_.size() == params.size()) return;
    // A search of the rest of the list for every entry made a step with 16,000
    // distinct tensors take 50 times as long as with one tensor listed 16,000
    // times.
    std::vector<char> last(params.size(), 0);
    std::unordered_set<const Tensor*> seen;
    seen.reserve(params.size());
    for (std::size_t i = params.size(); i-- > 0;) last[i] = seen.insert(params[i]).second ? 1 : 0;
    std::vector<Tensor*> list(params);
    last_entry_.swap(last);
    marked_list_.swap(list);
}

void Optimizer::check_state(const std::vector<Tensor*>& list, const OptimizerState& state) const {
    if (max_step_count() == 0 && state.step_count != 0) {
        throw std::invalid_argument("Optimizer state step count must be 0 for an optimizer that keeps no state, got " +
                                    std::to_string(state.step_count) + ".");
    }
    if (state.step_count < 0 || state.step_count > max_step_count()) {
        throw std::invalid_argument("Optimizer state step count must be between 0 and " +
                                    std::to_string(max_step_count()) + ", got " + std::to_string(state.step_count) +
                                    ".");
    }
    if (state.moments.size() != moment_kinds()) {
        throw std::invalid_argument("Optimizer state holds " + std::to_string(state.moments.size()) +
                                    " kinds of moment; this optimizer keeps " + std::to_string(moment_kinds()) + ".");
    }
    for (std::size_t kind = 0; kind < state.moments.size(); ++kind) {
        const std::vector<Matrix>& moments = state.moments[kind];
        if (moments.size() != list.size()) {
            throw std::invalid_argument("Optimizer state holds " + std::to_string(moments.size()) +
                                        " matrices of moment " + std::to_string(kind) + " for a list of " +
                                        std::to_string(list.size()) + " parameters.");
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (moments[i].size() != list[i]->value.size()) {
                throw std::invalid_argument("Optimizer state moment " + std::to_string(kind) + " of parameter " +
                                            std::to_string(i) + " holds " + std::to_string(moments[i].size()) +
                                            " values; the parameter has shape " + shape_text(list[i]->value) + ".");
            }
        }
    }
}

void Optimizer::restore_state(const OptimizerState& state) {
    // Throws before take_state runs, so a refused state changes nothing.
    check_state(params, state);
    take_state(state);
}

}  // namespace vornix::core
