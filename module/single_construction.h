#pragma once
// __init__ and __setstate__ build an instance's engine object once. The
// binding library ignores a second call of either on a live object and
// reports success, so `layer.__init__(3, 4)`, or restoring a checkpoint in
// place by `layer.__setstate__(state)`, silently left the old weights. Each
// class's two are wrapped in a function that refuses a built instance with
// TypeError ("vornix_core.DenseLayer object is already initialised:
// __setstate__ cannot build it again; create a new object") and otherwise
// calls the binding's own, whose name and text (the signature lines) it
// keeps.
#include <pybind11/pybind11.h>

namespace vornix::module {

// Wraps `method` ("__init__" or "__setstate__") of the registered class `cls`,
// if the class has its own.
void guard_single_construction(pybind11::handle cls, const char* method);

}  // namespace vornix::module
