#include <cstdint>
#include <memory>

#include <pybind11/pybind11.h>

#include "core/layer.h"
#include "core/random.h"
#include "module/array_arguments.h"
#include "module/class_assignment.h"
#include "module/python_runtime/python_signals.h"
#include "module/casters/main_interpreter.h"
#include "module/casters/matrix_argument.h"
#include "module/registration.h"
#include "runtime/fork_registry.h"
#include "module/single_construction.h"

namespace py = pybind11;

// The binding library's module initialisation is wrapped: in a sub-interpreter
// its first step (setting up its own per-process state) waits for ever, so the
// interpreter is checked before it runs.
#define PyInit_vornix_core initialise_bound_module
PYBIND11_MODULE(vornix_core, m) {
    vornix::core::install_fork_handlers();
    m.doc() = "C++ Core Engine for Vornix";
    m.def("set_seed", &vornix::core::set_seed, py::arg("seed"), "Seed Vornix's shared random number generator.");
    py::class_<vornix::core::Layer, std::shared_ptr<vornix::core::Layer>>(m, "Layer",
                                                                          vornix::module::plain_metaclass());
    vornix::module::register_objectives(m);
    vornix::module::register_optimizers(m);
    vornix::module::register_layers(m);
    vornix::module::register_model(m);
    vornix::module::register_pickling(m);
    vornix::module::prepare_python_signals();
    vornix::module::look_up_numpy_if_imported();
    for (const char* base : {"Layer", "Loss", "Regularizer", "Optimizer", "Model"}) {
        vornix::module::guard_class_assignment(m.attr(base));
    }
    vornix::module::guard_base_assignment();
    for (const char* name : {"MSELoss", "SoftmaxCrossEntropyLoss", "L2Regularizer", "SGD", "Adam", "DenseLayer",
                             "ReLULayer", "LeakyReLULayer", "Sequential", "Model"}) {
        for (const char* method : {"__init__", "__setstate__"}) {
            vornix::module::guard_single_construction(m.attr(name), method);
        }
    }
    vornix::module::guard_array_arguments(m.attr("Model"), "fit", {"X", "y"});
    vornix::module::guard_array_arguments(m.attr("Model"), "predict", {"X"});
    vornix::module::guard_array_arguments(m.attr("DenseLayer"), "set_weights", {"W"});
    vornix::module::guard_array_arguments(m.attr("DenseLayer"), "set_bias", {"b"});
}
#undef PyInit_vornix_core

extern "C" PYBIND11_EXPORT PyObject* PyInit_vornix_core() {
    try {
        vornix::module::require_import_by_main_interpreter();
    } catch (const py::import_error& refused) {
        PyErr_SetString(PyExc_ImportError, refused.what());
        return nullptr;
    }
    return initialise_bound_module();
}
