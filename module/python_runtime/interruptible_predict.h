#pragma once
// Model.predict as Python calls it: the interpreter lock is released for the
// whole call, and a predict of several blocks (core/prediction_blocks.h)
// handles a signal with a Python handler (python_signals.h) between blocks: if
// the handler raises, predict stops with that exception. A predict of one
// block (every batch of 16 rows or fewer, a one-row call among them) does
// nothing more than before: the handlers are put in place at the end of the
// first block, once it is known that another follows; a signal that came
// during the first block is handled there.
#include <pybind11/pybind11.h>

#include "core/model.h"

namespace vornix::module {

// Runs model.predict; call with the interpreter lock held.
core::Matrix interruptible_predict(core::Model& model, const core::MatrixView& X);

}  // namespace vornix::module
