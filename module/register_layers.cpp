#include <memory>
#include <utility>

#include <pybind11/eigen.h>

#include "core/layer.h"
#include "layers/dense_layer.h"
#include "layers/leaky_relu_layer.h"
#include "layers/relu_layer.h"
#include "layers/sequential.h"
#include "module/registration.h"

namespace py = pybind11;

namespace vornix::module {

void register_layers(py::module_& m) {
    using core::Layer;
    using namespace vornix::layers;
    py::class_<DenseLayer, Layer, std::shared_ptr<DenseLayer>>(m, "DenseLayer", plain_metaclass())
        .def(py::init<int, int>())
        .def("get_weights", &DenseLayer::get_weights)
        .def("get_bias", &DenseLayer::get_bias)
        .def("set_weights", &DenseLayer::set_weights, py::arg("W"))
        .def("set_bias", &DenseLayer::set_bias, py::arg("b"));
    py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>>(m, "ReLULayer", plain_metaclass()).def(py::init<>());
    py::class_<LeakyReLULayer, Layer, std::shared_ptr<LeakyReLULayer>>(m, "LeakyReLULayer", plain_metaclass())
        .def(py::init<float>(), py::arg("alpha") = LeakyReLULayer::default_alpha);
    py::class_<Sequential, Layer, std::shared_ptr<Sequential>>(m, "Sequential", plain_metaclass())
        .def(py::init<>())
        .def("add", [](Sequential& self, std::shared_ptr<Layer> layer) {
        self.add(std::move(layer), empty_layer_name);
    }, py::arg("layer"));
}

}  // namespace vornix::module
