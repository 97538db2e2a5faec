#include "module/python_runtime/interruptible_fit.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

#include <pybind11/pybind11.h>

#include "module/python_runtime/gil_release.h"

namespace py = pybind11;

namespace vornix::module {

namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
struct sigaction replaced;  // written before ours is installed, read by it

void on_interrupt(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    interrupted.store(true, std::memory_order_relaxed);
    if (replaced.sa_flags & SA_SIGINFO) {
        replaced.sa_sigaction(signal, info, context);
    } else if (replaced.sa_handler != SIG_IGN && replaced.sa_handler != SIG_DFL) {
        replaced.sa_handler(signal);
    }
    errno = saved_errno;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_interrupt;
}

bool on_main_thread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// When `wanted`, puts on_interrupt in front of the SIGINT handler for its
// lifetime, where that handler is a function and not already ours (a fit
// started by a Python signal handler during another fit finds it installed).
class InterruptHandler {
public:
    explicit InterruptHandler(bool wanted) {
        struct sigaction current;
        if (!wanted || sigaction(SIGINT, nullptr, &current) != 0 || is_ours(current)) return;
        const bool is_function =
            (current.sa_flags & SA_SIGINFO) || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
        if (!is_function) return;
        replaced = current;
        interrupted.store(false, std::memory_order_relaxed);
        struct sigaction ours = current;
        ours.sa_sigaction = on_interrupt;
        ours.sa_flags = current.sa_flags | SA_SIGINFO;
        installed_ = sigaction(SIGINT, &ours, nullptr) == 0;
    }

    ~InterruptHandler() {
        struct sigaction current;
        // Left alone when someone (a Python handler calling signal.signal) has
        // replaced ours meanwhile.
        if (installed_ && sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) {
            sigaction(SIGINT, &replaced, nullptr);
        }
    }

    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

    bool installed() const { return installed_; }

private:
    bool installed_ = false;
};

// The fit's cancellation check: one relaxed load until a SIGINT has arrived.
void run_signal_handlers_if_interrupted() {
    if (!interrupted.load(std::memory_order_relaxed)) return;
    interrupted.store(false, std::memory_order_relaxed);
    const py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void interruptible_fit(core::Model& model, const core::MatrixView& X, const core::MatrixView& y, std::int32_t epochs,
                       std::int32_t batch_size, float tol, std::int32_t n_iter_no_change, bool verbose) {
    // A Ctrl-C that came while the arguments were converted stops the fit
    // before it starts.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const InterruptHandler handler(on_main_thread());
    const ReleaseGil released;
    model.fit(X, y, epochs, batch_size, tol, n_iter_no_change, verbose,
              handler.installed() ? core::Model::CancellationCheck(run_signal_handlers_if_interrupted)
                                  : core::Model::CancellationCheck());
}

}  // namespace vornix::module
