#pragma once
// The engine runs in the interpreter that first imported it. The binding
// library's state (its registered types, its record of thread states) belongs
// to that interpreter; a legacy sub-interpreter that shares the module would
// reach it through the main interpreter's thread states and wait for ever on
// the main interpreter's lock when a call releases and retakes its own.
// Isolated sub-interpreters refuse a module of this kind at import already.
#include <pybind11/pybind11.h>

namespace vornix::module {

// Throws pybind11::import_error unless the calling thread runs the main
// interpreter; `what` names what is refused ("importing it", "calling it").
void require_main_interpreter(const char* what);

}  // namespace vornix::module
