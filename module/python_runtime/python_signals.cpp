#include "module/python_runtime/python_signals.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace py = pybind11;

namespace vornix::module {

namespace {

std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
// Written before ours is installed for that signal, read by it.
std::array<struct sigaction, NSIG> replaced;

// _signal.getsignal, kept from the module's import (leaked, as module state is
// at exit). signal.getsignal wraps it in Python and turns SIG_DFL and SIG_IGN
// into enum members, a microsecond a signal: every fit asks about every
// signal, which made a one-epoch fit's set-up cost 5 % of a small epoch.
// Both answer the same: the handler, an int for SIG_DFL and SIG_IGN, or None.
PyObject* get_python_handler = nullptr;

void on_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    signalled.store(true, std::memory_order_relaxed);
    const struct sigaction& before = replaced[static_cast<std::size_t>(signal)];
    if (before.sa_flags & SA_SIGINFO) {
        before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler != SIG_IGN && before.sa_handler != SIG_DFL) {
        before.sa_handler(signal);
    }
    errno = saved_errno;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_signal;
}

bool is_function(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) || (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL);
}

// Whether Python has a handler of its own, a Python callable, for `signal`.
bool has_python_handler(int signal) {
    if (!get_python_handler) return signal == SIGINT;
    // Small ints are cached by the interpreter, and a call with one argument
    // builds no tuple: every fit asks this of every signal.
    PyObject* number = PyLong_FromLong(signal);
    if (!number) {
        PyErr_Clear();
        return false;
    }
    PyObject* handler = PyObject_CallOneArg(get_python_handler, number);
    Py_DECREF(number);
    if (!handler) {
        PyErr_Clear();  // a number the signal module does not accept
        return false;
    }
    // SIG_DFL and SIG_IGN come back as ints, an unset handler as None.
    const bool callable = handler != Py_None && !PyLong_Check(handler) && PyCallable_Check(handler);
    Py_DECREF(handler);
    return callable;
}

}  // namespace

void prepare_python_signals() {
    get_python_handler = py::object(py::module_::import("_signal").attr("getsignal")).release().ptr();
}

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

SignalHandlers::SignalHandlers(bool wanted) {
    if (!wanted) return;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!has_python_handler(signal)) continue;
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) != 0 || is_ours(current) || !is_function(current)) continue;
        replaced[static_cast<std::size_t>(signal)] = current;
        struct sigaction ours = current;
        ours.sa_sigaction = on_signal;
        ours.sa_flags = current.sa_flags | SA_SIGINFO;
        if (installed_.none()) signalled.store(false, std::memory_order_relaxed);
        if (sigaction(signal, &ours, nullptr) == 0) installed_.set(static_cast<std::size_t>(signal));
    }
}

SignalHandlers::~SignalHandlers() {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current;
        // Left alone when someone (a Python handler calling signal.signal)
        // has replaced ours meanwhile.
        if (installed_.test(static_cast<std::size_t>(signal)) && sigaction(signal, nullptr, &current) == 0 &&
            is_ours(current)) {
            sigaction(signal, &replaced[static_cast<std::size_t>(signal)], nullptr);
        }
    }
}

void run_signal_handlers_if_signalled() {
    if (!signalled.load(std::memory_order_relaxed)) return;
    signalled.store(false, std::memory_order_relaxed);
    const py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace vornix::module
