#include "module/casters/main_interpreter.h"

#include <string>

namespace vornix::module {

namespace {

[[noreturn]] void refuse(const char* what) {
    throw pybind11::import_error(std::string("vornix_core works in the main interpreter only: ") + what +
                                 " in a sub-interpreter would wait for ever on the main interpreter's lock.");
}

}  // namespace

void require_main_interpreter(const char* what) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) refuse(what);
}

void require_import_by_main_interpreter() {
    require_main_interpreter("importing it");
    // An import by the main interpreter runs its init function inside
    // importlib's frames. The thread state the import system makes to run it
    // on a sub-interpreter's behalf runs no Python code: it has no frame.
    PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
    if (frame == nullptr) refuse("importing it");
    Py_DECREF(frame);
}

}  // namespace vornix::module
