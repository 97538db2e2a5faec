#include "module/class_assignment.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace vornix::module {

namespace {

py::handle object_class_descriptor() {
    // object's own `__class__` getset: the getter and the assignment with
    // CPython's layout checks.
    PyObject* name = PyUnicode_InternFromString("__class__");
    if (!name) throw py::error_already_set();
    PyObject* descriptor = _PyType_Lookup(&PyBaseObject_Type, name);
    Py_DECREF(name);
    return descriptor;
}

void assign_class(py::handle self, py::handle cls) {
    if (PyType_Check(cls.ptr())) {
        PyTypeObject* from = Py_TYPE(self.ptr());
        auto* to = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (py::detail::all_type_info(from) != py::detail::all_type_info(to)) {
            throw py::type_error(std::string("__class__ assignment refused: an object of class ") + from->tp_name +
                                 " cannot become " + to->tp_name +
                                 "; it may only change between Python subclasses of the same vornix_core class.");
        }
    }
    const py::handle descriptor = object_class_descriptor();
    if (Py_TYPE(descriptor.ptr())->tp_descr_set(descriptor.ptr(), self.ptr(), cls.ptr()) != 0) {
        throw py::error_already_set();
    }
}

// The engine classes that `bases` (a tuple of classes) derive from, in the
// binding library's order: empty for bases of plain Python classes only.
std::vector<py::detail::type_info*> engine_classes_of(PyObject* bases) {
    std::vector<py::detail::type_info*> found;
    for (py::handle base : py::reinterpret_borrow<py::tuple>(bases)) {
        if (!PyType_Check(base.ptr())) continue;  // CPython refuses these itself
        for (py::detail::type_info* info : py::detail::all_type_info(reinterpret_cast<PyTypeObject*>(base.ptr()))) {
            if (std::find(found.begin(), found.end(), info) == found.end()) found.push_back(info);
        }
    }
    return found;
}

int refuse_bases_of_another_engine_class(const char* event, PyObject* args, void*) {
    // Called for every audited event of the process, in every interpreter:
    // anything but a class's attribute set in the main one returns at once.
    if (std::strcmp(event, "object.__setattr__") != 0 || PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return 0;
    }
    PyObject* cls = nullptr;
    PyObject* name = nullptr;
    PyObject* bases = nullptr;
    if (!PyArg_ParseTuple(args, "OOO", &cls, &name, &bases)) return -1;
    if (!PyType_Check(cls) || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "__bases__") != 0 ||
        !PyTuple_Check(bases)) {
        return 0;
    }
    try {
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        if (engine_classes_of(type->tp_bases) == engine_classes_of(bases)) return 0;
        PyErr_Format(PyExc_TypeError,
                     "__bases__ assignment: the new bases of %s derive from other vornix_core classes than its old "
                     "ones; an object keeps the engine class it was built as.",
                     type->tp_name);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return -1;
}

}  // namespace

void guard_base_assignment() {
    // Once per process: a module imported again finds the hook in place.
    static const bool added = PySys_AddAuditHook(&refuse_bases_of_another_engine_class, nullptr) == 0;
    if (!added) throw py::error_already_set();
}

void guard_class_assignment(py::handle base) {
    const py::cpp_function get([](py::handle self) { return py::type::handle_of(self); });
    const py::cpp_function set(&assign_class);
    const py::object descriptor = py::handle(reinterpret_cast<PyObject*>(&PyProperty_Type))(get, set);
    // Into the class's own namespace: setattr on a class would assign the
    // class's own __class__, its metaclass.
    auto* type = reinterpret_cast<PyTypeObject*>(base.ptr());
    if (PyDict_SetItemString(type->tp_dict, "__class__", descriptor.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}

}  // namespace vornix::module
