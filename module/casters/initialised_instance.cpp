#include "module/casters/initialised_instance.h"

#include <string>

namespace vornix::module {

void refuse_uninitialised(const pybind11::detail::value_and_holder& instance) {
    const char* type_name = Py_TYPE(reinterpret_cast<PyObject*>(instance.inst))->tp_name;
    throw pybind11::type_error(std::string(type_name) + " object is uninitialised: its __init__ was never called");
}

}  // namespace vornix::module
