#pragma once
// The four registration groups, called by the module body in this order:
// objectives, optimizers, layers, model; then pickling, which adds methods to
// the classes registered and no attribute of its own. Each base is registered before the
// classes derived from it, and each engine class before any method that takes
// it, so signatures name the Python classes. Every group loads engine objects
// through the casters that refuse uninitialised instances.
#include <pybind11/pybind11.h>

#include "module/casters/initialised_instance.h"

// Every binding file sees the engine's own loader for matrix views; one that
// missed it would silently get pybind11's stock caster instead.
#include "module/casters/matrix_argument.h"

namespace vornix::module {

// What the engine's refusals call an empty layer pointer: Python passes None.
inline constexpr const char* empty_layer_name = "None";

// Every engine class is an instance of Python's own `type`, not of the
// binding library's metaclass. That metaclass cannot be imported by name, so
// cloudpickle rebuilt it by value for a user's subclass defined in __main__,
// and loading that subclass in another process failed with "metaclass
// conflict" (joblib's loky, Dask, Ray). What it refused on its own is refused
// here too: a subclass whose __init__ skips the engine's is refused as
// uninitialised at its first use instead of at construction; the rest of it
// serves static properties and method aliases, which no engine class has.
inline pybind11::metaclass plain_metaclass() {
    return pybind11::metaclass(pybind11::handle(reinterpret_cast<PyObject*>(&PyType_Type)));
}

void register_objectives(pybind11::module_& m);  // Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer, L2Regularizer
void register_optimizers(pybind11::module_& m);  // Optimizer, SGD, Adam
void register_layers(pybind11::module_& m);  // DenseLayer, ReLULayer, LeakyReLULayer, Sequential
void register_model(pybind11::module_& m);  // Model
void register_pickling(pybind11::module_& m);  // __getstate__, __setstate__, __reduce__ of every class above

}  // namespace vornix::module
