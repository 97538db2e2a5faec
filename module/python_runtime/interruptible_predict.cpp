#include "module/python_runtime/interruptible_predict.h"

#include <optional>

#include "module/python_runtime/gil_release.h"
#include "module/python_runtime/python_signals.h"

namespace py = pybind11;

namespace vornix::module {

core::Matrix interruptible_predict(core::Model& model, const core::MatrixView& X) {
    // Ended after the lock is back (the handlers' end needs none).
    std::optional<SignalHandlers> handlers;
    const ReleaseGil released;
    return model.predict(X, [&handlers] {
        if (handlers) {
            if (handlers->installed()) run_signal_handlers_if_signalled();
            return;
        }
        if (!on_main_thread()) {
            handlers.emplace(false);
            return;
        }
        const py::gil_scoped_acquire lock;
        // Installed first: a signal after the check below sets the flag.
        handlers.emplace(true);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

}  // namespace vornix::module
