#include "kernels/transposed_copy.h"

#include <memory>

namespace vornix::core {

TransposedCopy::~TransposedCopy() {
    delete current_.load(std::memory_order_acquire);
    delete replaced_;
}

const Matrix& TransposedCopy::of(const Matrix& source, const CallGate& gate) {
    const std::uint64_t holds = gate.exclusive_holds_taken();
    Copy* current = current_.load(std::memory_order_acquire);
    if (current != nullptr && current->exclusive_holds == holds) return current->value;
    auto made = std::make_unique<Copy>(Copy{make_matrix(source.cols(), source.rows()), holds});
    made->value = source.transpose();
    if (current_.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Every call that read the copy replaced last did so before a change
        // that came before this one: none is still in flight.
        delete replaced_;
        replaced_ = current;
        return made.release()->value;
    }
    // Another call of this change put its copy in place first: `current` is now
    // that one, made at the same count, since no change overlaps the holds of
    // both calls.
    return current->value;
}

}  // namespace vornix::core
