#pragma once
// fit, predict, set_weights and set_bias take arrays. Their arguments are
// converted by NumPy before the binding's dispatcher runs, each passed on to
// it as a prepared array (casters/prepared_array.h), for two reasons:
// - An argument NumPy refuses (a ragged list, a string cell, an __array__
//   that raises, a tensor that requires grad) still makes the dispatcher
//   refuse the call with its TypeError ("predict(): incompatible function
//   arguments. ..."), which now carries NumPy's exception as its __cause__ (the
//   first refused argument's, when several are). Inside the dispatcher the
//   reason had to be dropped: its message calls repr on every argument, which
//   must not run with an exception pending.
// - That message shows each array argument as its prepared array's summary,
//   not its whole repr.
// Everything else (the conversions, which errors pass on, the signature lines,
// the docstring) is as the dispatcher alone gives it.
#include <initializer_list>

#include <pybind11/pybind11.h>

namespace vornix::module {

// Wraps `method` of `cls`, whose parameters after self begin with the array
// parameters named in `arrays`, in that order.
void guard_array_arguments(pybind11::handle cls, const char* method, std::initializer_list<const char*> arrays);

}  // namespace vornix::module
