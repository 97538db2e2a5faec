#include "module/method_wrapping.h"

#include <cstring>
#include <string>

namespace py = pybind11;

namespace vornix::module {

void wrap_method(py::handle cls, const char* method, PyCFunctionWithKeywords call, const py::tuple& context) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* own = PyDict_GetItemString(type->tp_dict, method);  // borrowed
    if (!own) return;
    // The binding keeps a method as an instancemethod around its function.
    const auto binding =
        py::reinterpret_borrow<py::object>(PyInstanceMethod_Check(own) ? PyInstanceMethod_GET_FUNCTION(own) : own);
    const py::object doc = binding.attr("__doc__");
    // Lives as long as the class: classes of an extension module are never freed.
    auto* definition = new PyMethodDef{};
    definition->ml_name = method;
    definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
    definition->ml_flags = METH_VARARGS | METH_KEYWORDS;
    definition->ml_doc = doc.is_none() ? nullptr : strdup(doc.cast<std::string>().c_str());
    const py::tuple guarded(1 + context.size());
    guarded[0] = binding;
    for (std::size_t i = 0; i < context.size(); ++i) guarded[i + 1] = context[i];
    const py::object module = py::getattr(binding, "__module__", py::none());
    const auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(definition, guarded.ptr(), module.ptr()));
    if (!function) throw py::error_already_set();
    const auto wrapped = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!wrapped || PyDict_SetItemString(type->tp_dict, method, wrapped.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}

}  // namespace vornix::module
