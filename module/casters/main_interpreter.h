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

// The same for the module's init function, which also refuses an import a
// sub-interpreter asked for although the main interpreter is current: from
// CPython 3.13 on, the import system runs a single-phase module's init
// function in the main interpreter, on a thread state made for that call alone.
void require_import_by_main_interpreter();

}  // namespace vornix::module
