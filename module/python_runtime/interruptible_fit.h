#pragma once
// Model.fit as Python calls it: the interpreter lock is released for the whole
// fit, and a signal with a Python handler (python_signals.h) is handled at the
// next mini-batch boundary, or between epochs when an epoch holds no batch. If
// the handler raises, the fit stops with that exception, the model as of its
// last complete step.
#include <cstdint>

#include <pybind11/pybind11.h>

#include "core/model.h"

namespace vornix::module {

// Runs model.fit; call with the interpreter lock held.
void interruptible_fit(core::Model& model, const core::MatrixView& X, const core::MatrixView& y, std::int32_t epochs,
                       std::int32_t batch_size, float tol, std::int32_t n_iter_no_change, bool verbose);

}  // namespace vornix::module
