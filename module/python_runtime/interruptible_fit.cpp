#include "module/python_runtime/interruptible_fit.h"

#include "module/python_runtime/gil_release.h"
#include "module/python_runtime/python_signals.h"

namespace py = pybind11;

namespace vornix::module {

void interruptible_fit(core::Model& model, const core::MatrixView& X, const core::MatrixView& y, std::int32_t epochs,
                       std::int32_t batch_size, float tol, std::int32_t n_iter_no_change, bool verbose) {
    // A signal that came while the arguments were converted is handled before
    // the fit starts.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const SignalHandlers handlers(on_main_thread());
    const ReleaseGil released;
    model.fit(X, y, epochs, batch_size, tol, n_iter_no_change, verbose,
              handlers.installed() ? core::Model::CancellationCheck(run_signal_handlers_if_signalled)
                                   : core::Model::CancellationCheck());
}

}  // namespace vornix::module
