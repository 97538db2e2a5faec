#include <memory>
#include <utility>

#include <pybind11/eigen.h>

#include "core/model.h"
#include "layers/sequential.h"
#include "module/python_runtime/interruptible_fit.h"
#include "module/python_runtime/interruptible_predict.h"
#include "module/registration.h"

namespace py = pybind11;

namespace vornix::module {

void register_model(py::module_& m) {
    using core::Model;
    py::class_<Model, std::shared_ptr<Model>>(m, "Model", plain_metaclass())
        .def(py::init([] { return std::make_shared<Model>(std::make_shared<layers::Sequential>()); }))
        .def("add",
             [](Model& self, std::shared_ptr<core::Layer> layer) { self.add(std::move(layer), empty_layer_name); },
             py::arg("layer"))
        .def("compile", &Model::compile, py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = std::shared_ptr<core::Regularizer>())
        .def("fit", &interruptible_fit, py::arg("X"), py::arg("y"), py::arg("epochs"),
             py::arg("batch_size") = Model::default_batch_size, py::arg("tol") = Model::default_tol,
             py::arg("n_iter_no_change") = Model::default_n_iter_no_change, py::arg("verbose") = Model::default_verbose)
        .def("predict", &interruptible_predict, py::arg("X"));
}

}  // namespace vornix::module
