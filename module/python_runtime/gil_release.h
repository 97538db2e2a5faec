#pragma once
// The call guard of fit and predict: releases the interpreter lock for the call
// and takes it back when the call returns or throws, like pybind11's
// gil_scoped_release, but safe at interpreter exit.
//
// During finalisation CPython 3.9 ends a thread that asks for the lock back
// with pthread_exit, whose forced unwind would reach this destructor, which is
// noexcept: std::terminate and SIGABRT. Even where the unwind could pass, it
// would run the argument casters' destructors, which drop Python references
// without the lock while the interpreter is being torn down. So such a thread
// is parked instead, touching nothing, until the process ends; CPython 3.14
// does the same to such threads itself.
#include <pybind11/pybind11.h>

namespace vornix::module {

class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil();
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the lock back for `state`; parks the calling thread for good instead of
// returning when the interpreter is finalising and ends it.
void restore_thread(PyThreadState* state) noexcept;

}  // namespace vornix::module
