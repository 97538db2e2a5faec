#pragma once
// Assigning __class__ between engine classes. CPython allows it between heap
// types of the same layout, and every engine class has the binding library's
// layout, but the engine object inside stays what it was built as: a
// DenseLayer turned into a Sequential would be read as one, and ended the
// process. A `__class__` descriptor on each engine base refuses such an
// assignment with TypeError before CPython's own one runs; an assignment that
// keeps the same engine class (to or from a Python subclass of it) goes on to
// CPython's, whose checks (slots, __dict__) it keeps.
#include <cstddef>

#include <pybind11/pybind11.h>

namespace vornix::module {

// Puts the descriptor on `base`, a registered engine base, for it and every
// class derived from it.
void guard_class_assignment(pybind11::handle base);

// Assigning __bases__ of a Python subclass of an engine class does the same
// to every instance of it at once (`class A(DenseLayer)`, then
// `A.__bases__ = (Sequential,)` made A's DenseLayers Sequentials, and the
// next call ended the process), and no descriptor of ours sees it: the
// attribute is the metaclass's, Python's own `type`. CPython allows the new
// base only when its instances are freed by the same function as the old
// one's. So each engine class is given a freeing function of its own (each
// frees as the binding library's did), and CPython refuses with TypeError
// "__bases__ assignment: 'vornix_core.Sequential' deallocator differs from
// 'vornix_core.DenseLayer'". Bases that keep the engine class (a mixin added
// beside it) are still allowed. Call once for each of the `count` engine
// classes, `index` counting from 0.
void guard_base_assignment(pybind11::handle cls, std::size_t index, std::size_t count);

}  // namespace vornix::module
