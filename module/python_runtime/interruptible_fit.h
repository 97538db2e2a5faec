#pragma once
// Model.fit as Python calls it: the interpreter lock is released for the whole
// fit, and a signal with a Python handler (Ctrl-C's SIGINT, a notebook's
// "interrupt kernel", a container stop's SIGTERM, signal.alarm's SIGALRM, ...)
// is handled at the next mini-batch boundary, or between epochs when an epoch
// holds no batch.
//
// Python only records a signal in its C-level handler and runs the Python-level
// handler later, on the main thread, with the lock held. While a fit called
// from the main thread runs, a C-level handler of ours sits in front of
// Python's for every signal that has a Python handler: it sets a flag and
// passes the signal on, so Python records it as always. At each check the fit
// reads the flag; once it is set, the lock is taken back and Python's handlers
// run there. If one raises (the default SIGINT handler raises
// KeyboardInterrupt), the fit stops with that exception, the model as of its
// last complete step; otherwise it goes on. When the fit ends the handlers it
// replaced are put back. A signal ignored, at its default action, or handled
// by C code alone is left as it is, and fits on other threads are never
// interrupted (Python runs signal handlers on the main thread only).
#include <cstdint>

#include <pybind11/pybind11.h>

#include "core/model.h"

namespace vornix::module {

// Keeps what fit needs from the signal module; call once at module import, so
// that a fit (from a __del__ at interpreter exit, say) imports nothing.
void prepare_interruptible_fit(pybind11::module_& m);

// Runs model.fit; call with the interpreter lock held.
void interruptible_fit(core::Model& model, const core::MatrixView& X, const core::MatrixView& y, std::int32_t epochs,
                       std::int32_t batch_size, float tol, std::int32_t n_iter_no_change, bool verbose);

}  // namespace vornix::module
