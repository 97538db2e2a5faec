#pragma once
// How a long call that runs with the interpreter lock released (fit, a
// predict of several blocks) handles a signal that has a Python handler
// (Ctrl-C's SIGINT, a notebook's "interrupt kernel", a container stop's
// SIGTERM, signal.alarm's SIGALRM, ...) at its next check point.
//
// Python only records a signal in its C-level handler and runs the Python-level
// handler later, on the main thread, with the lock held. While such a call
// made from the main thread runs, a C-level handler of ours sits in front of
// Python's for every signal that has a Python handler: it sets a flag and
// passes the signal on, so Python records it as always. At each check the call
// reads the flag; once it is set, the lock is taken back and Python's handlers
// run there. If one raises (the default SIGINT handler raises
// KeyboardInterrupt), the call stops with that exception; otherwise it goes
// on. When the call ends the handlers it replaced are put back. A signal
// ignored, at its default action, or handled by C code alone is left as it
// is, and calls on other threads are never interrupted (Python runs signal
// handlers on the main thread only).
#include <signal.h>

#include <bitset>

#include <pybind11/pybind11.h>

namespace vornix::module {

// Keeps what the handlers need from the signal module; call once at module
// import, so that a call (from a __del__ at interpreter exit, say) imports
// nothing.
void prepare_python_signals();

// Whether the calling thread is the one the kernel made with the process, the
// one CPython runs signal handlers on (in a child forked from another thread,
// that thread is it).
bool on_main_thread();

// When `wanted`, puts our C-level handler in front of that of every signal
// Python handles, for its lifetime, where it is not already ours (a call
// started by a Python signal handler during another call finds it
// installed). Make it with the interpreter lock held; its end needs no lock.
class SignalHandlers {
public:
    explicit SignalHandlers(bool wanted);
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

    bool installed() const { return installed_.any(); }

private:
    std::bitset<NSIG> installed_;
};

// The check point, called without the lock while SignalHandlers are
// installed: one relaxed load until a signal has arrived; then runs Python's
// handlers with the lock and throws pybind11::error_already_set for the
// exception one raised.
void run_signal_handlers_if_signalled();

}  // namespace vornix::module
