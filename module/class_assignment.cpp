#include "module/class_assignment.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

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

// Distinct functions, each with its address taken, keep distinct addresses.
template <std::size_t I>
void free_instance(void* self) {
    PyObject_Free(self);
}

constexpr std::size_t most_classes = 16;

template <std::size_t... I>
constexpr std::array<freefunc, sizeof...(I)> freeing_functions(std::index_sequence<I...>) {
    return {&free_instance<I>...};
}

constexpr std::array<freefunc, most_classes> own_free = freeing_functions(std::make_index_sequence<most_classes>());

}  // namespace

void guard_base_assignment(py::handle cls, std::size_t index, std::size_t count) {
    if (count > most_classes || index >= count) throw std::logic_error("more engine classes than freeing functions");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The binding library's instances are freed by PyObject_Free (as object's
    // are); one freed otherwise is left as it is.
    if (type->tp_free != PyObject_Free) throw std::logic_error("an engine class frees its instances otherwise");
    type->tp_free = own_free[index];
    PyType_Modified(type);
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
