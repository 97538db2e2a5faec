#include "module/single_construction.h"

#include <cstring>
#include <string>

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
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* own = PyDict_GetItemString(type->tp_dict, method);  // borrowed
    if (!own) return;
    // The binding keeps a method as an instancemethod around its function.
    PyObject* binding = PyInstanceMethod_Check(own) ? PyInstanceMethod_GET_FUNCTION(own) : own;
    const py::object doc = py::reinterpret_borrow<py::object>(binding).attr("__doc__");
    // Lives as long as the class: classes of an extension module are never freed.
    auto* definition = new PyMethodDef{};
    definition->ml_name = method;
    definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_once));
    definition->ml_flags = METH_VARARGS | METH_KEYWORDS;
    definition->ml_doc = doc.is_none() ? nullptr : strdup(doc.cast<std::string>().c_str());
    const py::object guarded = py::make_tuple(py::reinterpret_borrow<py::object>(binding), cls, py::str(method));
    const auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(definition, guarded.ptr(), nullptr));
    if (!function) throw py::error_already_set();
    const auto wrapped = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!wrapped || PyDict_SetItemString(type->tp_dict, method, wrapped.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}

}  // namespace vornix::module
