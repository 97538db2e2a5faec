#include "module/casters/prepared_array.h"

#include <cstddef>

#include "module/casters/matrix_argument.h"

namespace py = pybind11;

namespace vornix::module {

namespace {

struct PreparedArray {
    PyObject ob_base;  // what PyObject_HEAD declares
    PyObject* given;
    PyObject* viewable;  // or null
    PyObject* refusal;   // or null
};

// Made at module import, never freed, as the module's classes.
PyTypeObject* prepared_type = nullptr;

constexpr Py_ssize_t longest_part = 120;

// `text` cut to longest_part characters.
py::str bounded(const py::str& text) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw py::error_already_set();
    if (length <= longest_part) return text;
    const auto cut = py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), 0, longest_part - 3));
    if (!cut) throw py::error_already_set();
    return py::str("{}...").format(cut);
}

// str() of given.name, or a null object when reading it fails with an
// Exception; anything else (KeyboardInterrupt) is passed on.
py::object attribute_text(py::handle given, const char* name) {
    PyObject* attribute = PyObject_GetAttrString(given.ptr(), name);
    PyObject* text = attribute ? PyObject_Str(attribute) : nullptr;
    Py_XDECREF(attribute);
    if (text) return bounded(py::reinterpret_steal<py::str>(text));
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::str type_name(py::handle given) {
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(given.ptr()));
    const py::str qualname = type.attr("__qualname__");
    const py::object module = py::getattr(type, "__module__", py::none());
    if (!py::isinstance<py::str>(module) || module.equal(py::str("builtins"))) return bounded(qualname);
    return bounded(py::str("{}.{}").format(module, qualname));
}

bool shown_whole(py::handle given) {
    if (given.is_none() || PyBool_Check(given.ptr()) || PyFloat_Check(given.ptr())) return true;
    if (!PyLong_Check(given.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(given.ptr(), &overflow);
    return overflow == 0;
}

py::str summary(py::handle given) {
    if (shown_whole(given)) return bounded(py::repr(given));
    const py::str name = type_name(given);
    const py::object shape = attribute_text(given, "shape");
    const py::object dtype = shape ? attribute_text(given, "dtype") : py::object();
    if (shape && dtype) return py::str("<{} of shape {} and dtype {}>").format(name, shape, dtype);
    PyTypeObject* type = Py_TYPE(given.ptr());
    const bool sized = (type->tp_as_sequence && type->tp_as_sequence->sq_length) ||
                       (type->tp_as_mapping && type->tp_as_mapping->mp_length);
    if (sized) {
        const Py_ssize_t length = PyObject_Size(given.ptr());
        if (length >= 0) return py::str("<{} of length {}>").format(name, length);
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::str("<{} object>").format(name);
}

PreparedArray* as_prepared(py::handle object) { return reinterpret_cast<PreparedArray*>(object.ptr()); }

PyObject* prepared_repr(PyObject* self) {
    try {
        return summary(as_prepared(self)->given).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

void prepared_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(as_prepared(self)->given);
    Py_XDECREF(as_prepared(self)->viewable);
    Py_XDECREF(as_prepared(self)->refusal);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

void ready_prepared_arrays() {
    if (prepared_type) return;
    static PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&prepared_repr)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&prepared_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec description = {"vornix_core.PreparedArray", static_cast<int>(sizeof(PreparedArray)), 0,
                                      Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&description);
    if (!type) throw py::error_already_set();
    // Made here only: Python code cannot make one.
    reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
    prepared_type = reinterpret_cast<PyTypeObject*>(type);
}

py::object prepared_array(py::handle given) {
    py::object refusal;
    py::object viewable = viewable_float32_array(given, true, &refusal);
    PyObject* made = PyType_GenericAlloc(prepared_type, 0);
    if (!made) throw py::error_already_set();
    PreparedArray* prepared = as_prepared(made);
    prepared->given = given.inc_ref().ptr();
    prepared->viewable = viewable.release().ptr();
    prepared->refusal = refusal.release().ptr();
    return py::reinterpret_steal<py::object>(made);
}

bool is_prepared_array(py::handle object) { return prepared_type && Py_TYPE(object.ptr()) == prepared_type; }

py::object prepared_viewable(py::handle prepared) {
    return py::reinterpret_borrow<py::object>(as_prepared(prepared)->viewable);
}

py::object prepared_refusal(py::handle prepared) {
    return py::reinterpret_borrow<py::object>(as_prepared(prepared)->refusal);
}

}  // namespace vornix::module
