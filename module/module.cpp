#include <cstdint>
#include <memory>

#include <pybind11/pybind11.h>

#include "core/layer.h"
#include "core/random.h"
#include "module/registration.h"
#include "runtime/fork_registry.h"

namespace py = pybind11;

PYBIND11_MODULE(vornix_core, m) {
    vornix::core::install_fork_handlers();
    m.doc() = "C++ Core Engine for Vornix";
    m.def("set_seed", &vornix::core::set_seed, py::arg("seed"), "Seed Vornix's shared random number generator.");
    py::class_<vornix::core::Layer, std::shared_ptr<vornix::core::Layer>>(m, "Layer");
    vornix::module::register_objectives(m);
    vornix::module::register_optimizers(m);
    vornix::module::register_layers(m);
    vornix::module::register_model(m);
    vornix::module::register_pickling(m);
}
