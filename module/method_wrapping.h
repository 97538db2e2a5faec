#pragma once
// A few engine methods need a step before or after the binding library's own
// function: that function, found in the class's namespace, is replaced there
// by a C function of ours that calls it. The replacement keeps the binding's
// name, docstring (the signature lines, which help and the stubs read) and
// module, and is bound to instances the way the binding's methods are.
#include <pybind11/pybind11.h>

namespace vornix::module {

// Puts `call` in place of `cls.method`, if the class has a method of that name
// of its own. `call` receives as its first argument the tuple (the binding's
// function, *context), then the call's positional arguments (self first) and
// its keyword arguments (a dict, or null).
void wrap_method(pybind11::handle cls, const char* method, PyCFunctionWithKeywords call,
                 const pybind11::tuple& context);

}  // namespace vornix::module
