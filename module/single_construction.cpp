#include "module/single_construction.h"

#include "module/method_wrapping.h"

namespace py = pybind11;

namespace vornix::module {

namespace {

bool holds_engine_object(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    for (const py::detail::value_and_holder& part : py::detail::values_and_holders(instance)) {
        if (part.holder_constructed()) return true;
    }
    return false;
}

// `guarded` is (the binding's function, the class, the method's name).
PyObject* call_once(PyObject* guarded, PyObject* args, PyObject* kwargs) {
    PyObject* binding = PyTuple_GET_ITEM(guarded, 0);
    auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(guarded, 1));
    if (PyTuple_GET_SIZE(args) > 0) {
        PyObject* self = PyTuple_GET_ITEM(args, 0);
        // Anything else the binding refuses itself, as it always did.
        if (PyObject_TypeCheck(self, cls) && holds_engine_object(self)) {
            PyErr_Format(PyExc_TypeError,
                         "%s object is already initialised: %U cannot build it again; create a new object",
                         Py_TYPE(self)->tp_name, PyTuple_GET_ITEM(guarded, 2));
            return nullptr;
        }
    }
    return PyObject_Call(binding, args, kwargs);
}

}  // namespace

void guard_single_construction(py::handle cls, const char* method) {
    wrap_method(cls, method, &call_once, py::make_tuple(cls, py::str(method)));
}

}  // namespace vornix::module
