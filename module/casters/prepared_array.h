#pragma once
// An array argument converted before the binding's dispatcher runs
// (module/array_arguments.h): a small object passed to the dispatcher in the
// argument's place, which the matrix caster reads instead of converting
// again. It holds the argument as given, the array the engine may view
// (viewable_float32_array's) or none, and, when NumPy refused the argument,
// NumPy's exception.
//
// Its repr is what the dispatcher's argument-mismatch message shows for the
// argument: None, a bool, a float or an int of up to 64 bits by its own repr;
// anything else as its type, with its shape and dtype when it has both (an
// ndarray, a tensor) or else its length when it has one (a list), at most a
// few hundred characters: "<numpy.ndarray of shape (5, 3) and dtype
// float64>", "<list of length 200000>", "<mypackage.Table object>". The whole
// repr of a list of 200,000 rows is 35 MB.
#include <pybind11/pybind11.h>

namespace vornix::module {

// Makes the type; call once at module import, before anything is prepared.
void ready_prepared_arrays();

// Converts `given` as the matrix caster does. Throws pybind11::error_already_set
// for the exceptions the caster passes on, std::bad_alloc for an array with
// more elements than the engine's matrices hold.
pybind11::object prepared_array(pybind11::handle given);

bool is_prepared_array(pybind11::handle object);

// The array the engine may view; a null object when the argument was refused.
pybind11::object prepared_viewable(pybind11::handle prepared);

// NumPy's exception for a refused argument; a null object otherwise.
pybind11::object prepared_refusal(pybind11::handle prepared);

}  // namespace vornix::module
