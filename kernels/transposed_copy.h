#pragma once
// A transposed copy of a matrix that changes only under an exclusive hold of
// its owner's gate, made by the first call that needs it after each change and
// kept for the calls after it.
//
// Nothing waits and nothing is locked, so a process forked at any moment
// inherits a copy it can read. Calls that hold the gate shared and find the
// copy stale each make one; the first to put its own in place keeps it there,
// and the others free theirs and read that one. The copy it replaced stays
// allocated until the next replacement, since a call of the same change may
// still be reading it: one that has not yet seen the new copy.
#include <atomic>
#include <cstdint>

#include "runtime/call_gate.h"
#include "kernels/matrix.h"

namespace vornix::core {

class TransposedCopy {
public:
    TransposedCopy() = default;
    ~TransposedCopy();
    TransposedCopy(const TransposedCopy&) = delete;
    TransposedCopy& operator=(const TransposedCopy&) = delete;

    // `source` transposed, as it stands. The caller holds `gate` shared for as
    // long as it reads the result, and `source` changes only under exclusive
    // holds of `gate`. Throws std::bad_alloc, changing nothing, when a copy
    // cannot be made.
    const Matrix& of(const Matrix& source, const CallGate& gate);

private:
    struct Copy {
        Matrix value;
        std::uint64_t exclusive_holds;  // the gate's count it was made at
    };

    std::atomic<Copy*> current_{nullptr};
    // Written only by the call that replaces current_: one call for each
    // change, under shared holds that no other change overlaps.
    Copy* replaced_ = nullptr;
};

}  // namespace vornix::core
