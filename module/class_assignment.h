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

// Assigning __bases__ of a Python subclass of an engine class does the same
// to every instance of it at once (`class A(DenseLayer)`, then
// `A.__bases__ = (Sequential,)` made A's DenseLayers Sequentials, and the
// next call ended the process), and no descriptor of ours sees it: the
// attribute is the metaclass's, Python's own `type`, and CPython's own checks
// compare only layouts, which every engine class shares. So an audit hook,
// which CPython runs before any attribute of a class is set, refuses new bases
// that derive from other engine classes than the old ones (none counts too, so
// a plain class cannot take an engine class either), for the engine classes
// themselves as well, with TypeError "__bases__ assignment: the new bases of
// Sub derive from other vornix_core classes than its old ones; an object keeps
// the engine class it was built as." Bases that keep the engine classes (a
// mixin added beside them) are still allowed. Call once at import; the hook
// stays for the process, as every audit hook does.
void guard_base_assignment();

}  // namespace vornix::module
