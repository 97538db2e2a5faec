#pragma once
// Model.fit as Python calls it: the interpreter lock is released for the whole
// fit, and Ctrl-C (SIGINT; a notebook's "interrupt kernel" too) stops it at the
// next mini-batch boundary.
//
// Python only records a signal in its C-level handler and runs the Python-level
// handler later, on the main thread, with the lock held. While a fit called
// from the main thread runs, a C-level handler of ours sits in front of
// Python's: it sets a flag and passes the signal on, so Python records it as
// always. Before each mini-batch the fit reads the flag; once it is set, the
// lock is taken back and Python's handlers run there. If one raises (the
// default handler raises KeyboardInterrupt), the fit stops with that exception,
// the model as of its last complete step; otherwise it goes on. When the fit
// ends the handler it replaced is put back. SIGINT ignored or at its default
// action is left as it is, and fits on other threads are never interrupted
// (Python runs signal handlers on the main thread only).
#include <cstdint>

#include "core/model.h"

namespace vornix::module {

// Runs model.fit; call with the interpreter lock held.
void interruptible_fit(core::Model& model, const core::MatrixView& X, const core::MatrixView& y, std::int32_t epochs,
                       std::int32_t batch_size, float tol, std::int32_t n_iter_no_change, bool verbose);

}  // namespace vornix::module
