#include <memory>

#include "core/l2_regularizer.h"
#include "core/loss.h"
#include "core/mse_loss.h"
#include "core/regularizer.h"
#include "core/softmax_cross_entropy_loss.h"
#include "module/registration.h"

namespace py = pybind11;

namespace vornix::module {

void register_objectives(py::module_& m) {
    using namespace vornix::core;
    py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss", plain_metaclass());
    py::class_<MSELoss, Loss, std::shared_ptr<MSELoss>>(m, "MSELoss", plain_metaclass()).def(py::init<>());
    py::class_<SoftmaxCrossEntropyLoss, Loss, std::shared_ptr<SoftmaxCrossEntropyLoss>>(m, "SoftmaxCrossEntropyLoss",
                                                                                        plain_metaclass())
        .def(py::init<>());
    py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer", plain_metaclass());
    py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>>(m, "L2Regularizer", plain_metaclass())
        .def(py::init<float>(), py::arg("l2") = L2Regularizer::default_l2);
}

}  // namespace vornix::module
