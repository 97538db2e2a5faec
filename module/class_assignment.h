#pragma once
// Assigning __class__ between engine classes. CPython allows it between heap
// types of the same layout, and every engine class has the binding library's
// layout, but the engine object inside stays what it was built as: a
// DenseLayer turned into a Sequential would be read as one, and ended the
// process. A `__class__` descriptor on each engine base refuses such an
// assignment with TypeError before CPython's own one runs; an assignment that
// keeps the same engine class (to or from a Python subclass of it) goes on to
// CPython's, whose checks (slots, __dict__) it keeps.
#include <pybind11/pybind11.h>

namespace vornix::module {

// Puts the descriptor on `base`, a registered engine base, for it and every
// class derived from it.
void guard_class_assignment(pybind11::handle base);

}  // namespace vornix::module
