#include <memory>

#include "core/adam.h"
#include "core/optimizer.h"
#include "core/sgd.h"
#include "module/registration.h"

namespace py = pybind11;

namespace vornix::module {

void register_optimizers(py::module_& m) {
    using namespace vornix::core;
    py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", plain_metaclass());
    py::class_<SGD, Optimizer, std::shared_ptr<SGD>>(m, "SGD", plain_metaclass())
        .def(py::init<float>(), py::arg("learning_rate") = SGD::default_learning_rate);
    py::class_<Adam, Optimizer, std::shared_ptr<Adam>>(m, "Adam", plain_metaclass())
        .def(py::init<float>(), py::arg("learning_rate") = Adam::default_learning_rate);
}

}  // namespace vornix::module
