#include "module/casters/main_interpreter.h"

#include <string>

namespace vornix::module {

void require_main_interpreter(const char* what) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
    throw pybind11::import_error(std::string("vornix_core works in the main interpreter only: ") + what +
                                 " in a sub-interpreter would wait for ever on the main interpreter's lock.");
}

}  // namespace vornix::module
