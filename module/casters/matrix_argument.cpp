#include "module/casters/matrix_argument.h"

#include <cstdint>

namespace py = pybind11;

namespace vornix::module {

namespace {

using Float32Array = py::array_t<float, py::array::c_style>;

bool readable_in_place(const py::array& a) {
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) != 0) return false;
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        if (a.strides(axis) < 0) return false;
    }
    return true;
}

// NumPy's conversion of `src` to an aligned C-contiguous float32 array, or
// none (a null object) when NumPy refuses it as data; NumPy's exception then
// goes to `*refusal` when given.
py::object converted_to_float32(py::handle src, py::object* refusal) {
    using api = py::detail::npy_api;
    constexpr int flags = api::NPY_ARRAY_ENSUREARRAY_ | api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_ |
                          api::NPY_ARRAY_FORCECAST_;
    PyObject* converted =
        api::get().PyArray_FromAny_(src.ptr(), py::dtype::of<float>().release().ptr(), 0, 0, flags, nullptr);
    if (converted) return py::reinterpret_steal<py::object>(converted);
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) {
        throw py::error_already_set();
    }
    if (refusal) {
        const py::error_already_set refused;
        // Kept with where NumPy raised it (an __array__ of the caller's, say).
        if (refused.trace()) PyException_SetTraceback(refused.value().ptr(), refused.trace().ptr());
        *refusal = refused.value();
    } else {
        PyErr_Clear();
    }
    return py::object();
}

// An array holding more elements than the engine's matrices can is refused
// before NumPy copies it: a broadcast view of a few bytes would otherwise be
// written out in full (gigabytes, with the interpreter lock held) only to be
// refused after. The engine's own limit and refusal (std::bad_alloc).
void check_array_elements(const py::array& a) {
    if (a.ndim() == 2) {
        core::check_element_count(a.shape(0), a.shape(1));
    } else {
        core::check_element_count(1, a.size());
    }
}

}  // namespace

void look_up_numpy_if_imported() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!PyDict_GetItemString(modules, "numpy")) return;
    try {
        py::detail::npy_api::get();
    } catch (const py::error_already_set&) {
        // The first conversion tries again.
    }
}

bool viewable_in_place(py::handle src) {
    return py::isinstance<Float32Array>(src) && readable_in_place(py::reinterpret_borrow<py::array>(src));
}

py::object viewable_float32_array(py::handle src, bool convert, py::object* refusal) {
    const bool is_array = py::isinstance<py::array>(src);
    if (is_array) check_array_elements(py::reinterpret_borrow<py::array>(src));
    if (viewable_in_place(src)) return py::reinterpret_borrow<py::object>(src);
    if (!convert) return py::object();
    py::object converted = converted_to_float32(src, refusal);
    if (converted && !readable_in_place(py::reinterpret_borrow<py::array>(converted))) {
        return converted.attr("copy")();
    }
    return converted;
}

}  // namespace vornix::module
